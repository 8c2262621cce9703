// Writing a manifest in its signed format, and reading back what an output
// directory serves.
#include "publisher.hpp"

#include "internal.hpp"
#include "tool_common.hpp"

#include <algorithm>
#include <string>

namespace kelvaris::tool::publisher {

namespace {

using update::detail::Lines;
using update::detail::manifestFields;

// The release number and entries of a manifest, without judging its
// signature or values: the output directory may hold a release signed with
// an earlier key or one that has expired.
Served parse(std::string_view bytes) {
    update::detail::portableText(bytes);
    Lines lines{bytes};
    require(lines.next() == update::detail::manifestMagic, "format_magic");
    Served served;
    std::uint64_t count = 0;
    // Reads every header field in its fixed order, even those whose value is dropped, because the
    // entries start only after the last one.
    for (std::string_view name : manifestFields) {
        const std::string value = lines.value(name);
        if (name == "release") served.release = update::detail::number(value);
        if (name == "files") count = update::detail::number(value);
    }
    // Bounds the count before the loop, so a damaged header cannot ask for an endless number of
    // entries.
    require(count <= update::maxFiles, "file_count");
    for (std::uint64_t i = 0; i < count; ++i)
        served.files.push_back(update::detail::entryOf(update::detail::splitEntry(lines.next())));
    lines.end();
    // Sorted by path so that publish can compare this list with scanPayload's position by
    // position.
    std::sort(served.files.begin(), served.files.end(),
              [](const update::Entry& a, const update::Entry& b) { return a.path < b.path; });
    served.digest = update::sha256(bytes);
    return served;
}

}  // namespace

// Produces the text that gets signed, so any change to a separator, the order or the final line
// changes the signature and must match what parse reads. Release 7 becomes the line "release", a
// tab, "7".
std::string manifestText(const ReleaseFields& fields, const std::vector<update::Entry>& files) {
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
    // Catches a missing or extra value, but not two values in swapped places.
    static_assert(std::size(values) == std::size(manifestFields));
    std::string out(update::detail::manifestMagic);
    out += "\n";
    for (std::size_t i = 0; i < std::size(values); ++i)
        out.append(manifestFields[i]).append("\t").append(values[i]).append("\n");
    // Entries keep the order of the list passed in, which scanPayload has sorted by path.
    for (const update::Entry& file : files) out += update::detail::entryLine(file);
    out += "end\n";
    return out;
}

// An empty result means nothing is published yet, either because the directory or its
// release.manifest is missing; publish then skips the downgrade check.
std::optional<Served> servedRelease(const fs::path& outdir) {
    if (platform::probe(outdir) == platform::Kind::Missing) return std::nullopt;
    const platform::Directory out = platform::Directory::named(outdir, Missing::Fail);
    const platform::Kind kind = out.kind("release.manifest");
    // An unreadable state must not pass for a missing manifest, or the downgrade check would be
    // skipped.
    require(kind != platform::Kind::Unknown, "filesystem_status");
    if (kind == platform::Kind::Missing) return std::nullopt;
    require(kind != platform::Kind::Link, "reparse_point");
    const std::string bytes = platform::readSmall(out, "release.manifest", update::maxManifestBytes);
    try {
        return parse(bytes);
    } catch (const update::Error&) {
        // Replaces the parser's own code, so a fault in the served manifest is not taken for one
        // in the new release.
        throw update::Error("served_manifest");
    }
}

}  // namespace kelvaris::tool::publisher
