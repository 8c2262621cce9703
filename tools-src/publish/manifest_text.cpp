// Writing a manifest in its signed format, and reading back what an output
// directory serves and holds.
#include "publisher.hpp"

#include "verification/manifest.hpp"
#include "verification/text.hpp"
#include "tool_common.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

namespace kelvaris::tool::publisher {

namespace {

using update::detail::Lines;
using update::detail::manifestFields;

// The release number and entries of a manifest, without judging its
// signature or values: the output directory may hold a release signed with
// an earlier key or one that has expired.
Served parse(std::string_view bytes) {
    // The text is checked as a whole before the first line is split off, so the steps below work
    // on bytes that already passed.
    update::detail::portableText(bytes);
    Lines lines{bytes};
    require(lines.next() == update::detail::manifestMagic, "format_magic");
    Served served;
    std::uint64_t count = 0;
    ReleaseFields& f = served.fields;
    // Fields are read in the order of manifestFields, the same table manifestText writes from, so
    // the two cannot disagree on order. A name added to that table needs a branch here too;
    // without one its value is read and dropped.
    for (std::string_view name : manifestFields) {
        std::string value = lines.value(name);
        // Called only in the branches of numeric fields, so a text value such as the product is
        // never parsed as a number.
        const auto numeric = [&] { return update::detail::number(value); };
        if (name == "product") f.product = std::move(value);
        else if (name == "channel") f.channel = std::move(value);
        else if (name == "platform") f.platform = std::move(value);
        else if (name == "key-id") f.keyId = std::move(value);
        else if (name == "release") f.release = numeric();
        else if (name == "minimum-launcher") f.minimumLauncher = numeric();
        else if (name == "launcher-feature") f.launcherFeature = std::move(value);
        else if (name == "issued") f.issued = numeric();
        else if (name == "expires") f.expires = numeric();
        else if (name == "files") count = numeric();
    }
    served.release = f.release;
    // The stated count is bounded before the loop trusts it, so an absurd number is refused before
    // any entry is read.
    require(count <= update::maxFiles, "file_count");
    for (std::uint64_t i = 0; i < count; ++i) {
        const update::Entry entry = update::detail::splitEntry(lines.next());
        // The entry only views the manifest's bytes; the strings are copied because the result may
        // outlive them.
        served.files.push_back({std::string(entry.path), entry.size, std::string(entry.sha256)});
    }
    lines.end();
    std::sort(served.files.begin(), served.files.end(),
              [](const PayloadFile& a, const PayloadFile& b) { return a.path < b.path; });
    // The digest covers the bytes as received, not a rewritten copy, so it identifies exactly the
    // manifest that is served.
    served.digest = update::sha256(bytes);
    return served;
}

}  // namespace

// Nothing is sorted or checked here: equal fields and an equal file order give equal bytes, which
// the signature and the digest depend on.
std::string manifestText(const ReleaseFields& fields, const std::vector<PayloadFile>& files) {
    // The header's values, in the order of its fields.
    const std::string values[] = {fields.product,
                                  fields.channel,
                                  fields.platform,
                                  fields.keyId,
                                  std::to_string(fields.release),
                                  std::to_string(fields.minimumLauncher),
                                  fields.launcherFeature,
                                  std::to_string(fields.issued),
                                  std::to_string(fields.expires),
                                  std::to_string(files.size())};
    // Catches a field added on one side only. It compares counts, not order: two values swapped
    // above would still compile and land under each other's names.
    static_assert(std::size(values) == std::size(manifestFields));
    std::string out(update::detail::manifestMagic);
    out += "\n";
    // One line per field: name, tab, value, line feed, so release 7 becomes "release", a tab and
    // "7".
    for (std::size_t i = 0; i < std::size(values); ++i)
        out.append(manifestFields[i]).append("\t").append(values[i]).append("\n");
    for (const PayloadFile& file : files) out += update::detail::entryLine(file.entry());
    out += "end\n";
    return out;
}

std::optional<Served> servedRelease(const fs::path& outdir) {
    // Asked first because opening with Missing::Fail treats absence as an error, while an output
    // directory not yet created simply serves nothing.
    if (platform::probe(outdir) == platform::Kind::Missing) return std::nullopt;
    const platform::Directory out = platform::Directory::named(outdir, Missing::Fail);
    const platform::Kind kind = out.kind("release.manifest");
    // A status that could not be determined must not pass for "no manifest", or the caller would
    // take the directory for one that serves no release.
    require(kind != platform::Kind::Unknown, "filesystem_status");
    if (kind == platform::Kind::Missing) return std::nullopt;
    require(kind != platform::Kind::Link, "reparse_point");
    // The read happens before readServed is entered, so a failure to read keeps its own code and
    // only a failure to parse becomes "served_manifest".
    return readServed(platform::readSmall(out, "release.manifest", update::maxManifestBytes));
}

Served readServed(std::string_view bytes) {
    try {
        return parse(bytes);
    } catch (const update::Error&) {
        throw update::Error("served_manifest");
    }
}

std::string utcTime(std::uint64_t seconds) {
    using namespace std::chrono;
    // 9999-12-31T23:59:59Z. The bound keeps the year at four digits and the cast to a signed count
    // below in range; one second more gives "@253402300800".
    constexpr std::uint64_t lastOf9999 = 253402300799;
    if (seconds > lastOf9999) return "@" + std::to_string(seconds);
    const sys_seconds time{std::chrono::seconds(static_cast<std::int64_t>(seconds))};
    // Splits the time into whole days and the rest: 90061 seconds are one day and 3661 seconds, so
    // 1970-01-02T01:01:01Z.
    const sys_days day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss clock{time - day};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    return text;
}

// Looks at the directories placed, not at the manifest served. The result can be higher than the
// served release, since placeRelease runs before placeSigned renames the manifest into place.
std::uint64_t newestReleaseDirectory(const fs::path& outdir) {
    if (platform::probe(outdir) == platform::Kind::Missing) return 0;
    const platform::Directory out = platform::Directory::named(outdir, Missing::Fail);
    if (out.kind("releases") != platform::Kind::Directory) return 0;
    const auto found = releaseDirectories(out.child("releases", Missing::Fail));
    // The list is ordered by number, not as text, so 10-... comes after 9-... and the last element
    // is the highest.
    return found.empty() ? 0 : found.back().first;
}

}  // namespace kelvaris::tool::publisher
