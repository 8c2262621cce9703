// Writing a manifest in its signed format, and reading back what an output
// directory serves.
#include "publisher.hpp"

#include "internal.hpp"
#include "tool_common.hpp"

#include <algorithm>
#include <string>

namespace kelvaris::tool::publisher {

namespace {

namespace platform = update::platform;
using update::detail::Lines;

constexpr std::string_view magic = "KELVARIS-UPDATE-V1";
constexpr std::string_view entryStart = "file\t";

void field(std::string& out, std::string_view name, std::string_view value) {
    out.append(name).append("\t").append(value).append("\n");
}

// "file" TAB size TAB digest TAB path; any other shape is "entry_format".
update::Entry entry(std::string_view line) {
    require(line.starts_with(entryStart), "entry_format");
    line.remove_prefix(entryStart.size());
    const std::size_t sizeEnd = line.find('\t');
    require(sizeEnd != std::string_view::npos, "entry_format");
    const std::size_t digestEnd = line.find('\t', sizeEnd + 1);
    require(digestEnd != std::string_view::npos, "entry_format");
    return {std::string(line.substr(digestEnd + 1)), update::detail::number(line.substr(0, sizeEnd)),
            std::string(line.substr(sizeEnd + 1, digestEnd - sizeEnd - 1))};
}

// The release number and entries of a manifest, without judging its
// signature or values: the output directory may hold a release signed with
// an earlier key or one that has expired.
Served parse(std::string_view bytes) {
    update::detail::portableText(bytes);
    Lines lines{bytes};
    require(lines.next() == magic, "format_magic");
    for (std::string_view name : {"product", "channel", "platform", "key-id"}) lines.value(name);
    Served served;
    served.release = update::detail::number(lines.value("release"));
    for (std::string_view name : {"minimum-launcher", "launcher-feature", "issued", "expires"})
        lines.value(name);
    const std::uint64_t count = update::detail::number(lines.value("files"));
    require(count <= update::maxFiles, "file_count");
    for (std::uint64_t i = 0; i < count; ++i) served.files.push_back(entry(lines.next()));
    lines.end();
    std::sort(served.files.begin(), served.files.end(),
              [](const update::Entry& a, const update::Entry& b) { return a.path < b.path; });
    served.digest = update::sha256(bytes);
    return served;
}

}  // namespace

std::string manifestText(const ReleaseFields& fields, const std::vector<update::Entry>& files) {
    std::string out(magic);
    out += "\n";
    field(out, "product", fields.product);
    field(out, "channel", fields.channel);
    field(out, "platform", fields.platform);
    field(out, "key-id", fields.keyId);
    field(out, "release", std::to_string(fields.release));
    field(out, "minimum-launcher", std::to_string(fields.minimumLauncher));
    field(out, "launcher-feature", fields.launcherFeature);
    field(out, "issued", std::to_string(fields.issued));
    field(out, "expires", std::to_string(fields.expires));
    field(out, "files", std::to_string(files.size()));
    for (const update::Entry& file : files)
        out.append("file\t")
            .append(std::to_string(file.size))
            .append("\t")
            .append(file.sha256)
            .append("\t")
            .append(file.path)
            .append("\n");
    out += "end\n";
    return out;
}

std::optional<Served> servedRelease(const fs::path& outdir) {
    if (platform::probe(outdir) == platform::Kind::Missing) return std::nullopt;
    const platform::Directory out = platform::Directory::named(outdir, false);
    const platform::Kind kind = out.kind("release.manifest");
    require(kind != platform::Kind::Unknown, "filesystem_status");
    if (kind == platform::Kind::Missing) return std::nullopt;
    require(kind != platform::Kind::Link, "reparse_point");
    const std::string bytes = platform::readSmall(out, "release.manifest", update::maxManifestBytes);
    try {
        return parse(bytes);
    } catch (const update::Error&) {
        throw update::Error("served_manifest");
    }
}

}  // namespace kelvaris::tool::publisher
