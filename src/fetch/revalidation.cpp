// The active release's manifest asked for again only when it changed: the
// validators the server gave for it are kept in the store root beside the
// state file, and a start with nothing new costs one request and no body.
// The record only ever leads back to the manifest and signature the store
// installed and verified; they are verified again as any answer would be.
#include "fetch/revalidation.hpp"

#include "base/diagnostics.hpp"
#include "fetch/stage.hpp"
#include "store/store.hpp"
#include "verification/release.hpp"
#include "verification/text.hpp"

namespace kelvaris::update::fetch {
namespace {

constexpr const char* recordHeader = "KELVARIS-VALIDATOR-V1";
constexpr std::uint64_t maxRecordBytes = 8192;

// An empty field is none; any other must be sendable as it is.
std::string field(detail::Lines& lines, std::string_view name) {
    std::string value = lines.value(name);
    require(value.empty() || sendableValidator(value), "format_field");
    return value;
}

}  // namespace

std::optional<HeldManifest> heldManifest(const fs::path& privateRoot,
                                         const std::string& manifestUrl) noexcept {
    try {
        if (platform::probe(privateRoot) != platform::Kind::Directory) return std::nullopt;
        const platform::Directory root =
            platform::Directory::named(privateRoot, Missing::Fail, fetchCodes);
        const detail::State state = detail::loadState(root);
        if (!state.exists) return std::nullopt;
        const std::optional<std::string> record = detail::readValidatorRecord(root, maxRecordBytes);
        if (!record) return std::nullopt;
        const std::string& text = *record;
        detail::portableText(text);
        detail::Lines lines{text};
        require(lines.next() == recordHeader, "format_line");
        const std::string url = lines.value("url");
        const std::string digest = lines.value("manifest");
        HeldManifest held;
        held.validators.etag = field(lines, "etag");
        held.validators.modified = field(lines, "modified");
        lines.end();
        if (url != manifestUrl || digest != state.digest || held.validators.empty())
            return std::nullopt;

        detail::StoredMetadata stored = detail::readActiveMetadata(root, state);
        if (sha256(stored.manifest) != digest) return std::nullopt;
        held.bytes = std::move(stored.manifest);
        held.signature.assign(stored.signature.begin(), stored.signature.end());
        return held;
    } catch (...) {
        detail::diagnoseCurrentException("validators of the active release not used");
        return std::nullopt;
    }
}

void rememberValidators(const platform::Directory& root, const std::string& manifestUrl,
                        const std::string& digest, const Validators& validators) noexcept {
    try {
        detail::writeValidatorRecord(
            root, validators.empty()
                      ? std::string()
                      : std::string(recordHeader) + "\nurl\t" + manifestUrl + "\nmanifest\t" +
                            digest + "\netag\t" + validators.etag + "\nmodified\t" +
                            validators.modified + "\nend\n");
    } catch (...) {
        // Without the record the next fetch asks for the whole manifest.
        detail::diagnoseCurrentException("validators not kept");
    }
}

}  // namespace kelvaris::update::fetch
