// The store's trust root. Its record is a first line, the SHA-256 of the
// document and the document: a record cut short or changed on disk does not
// read back, and the store then trusts its compiled root again and walks the
// chain anew from there.
#include "store/trust_root_store.hpp"

#include "base/diagnostics.hpp"
#include "base/failure.hpp"
#include "store/layout.hpp"

#include <optional>
#include <string>

namespace kelvaris::update::detail {

namespace {

constexpr std::string_view recordMagic = "KELVARIS-STORED-ROOT-V1\n";
constexpr std::string_view digestField = "sha256\t";
constexpr std::size_t headerBytes = recordMagic.size() + digestField.size() + 64 + 1;

std::string recordOf(const TrustRoot& accepted) {
    std::string text(recordMagic);
    text.append(digestField).append(sha256(accepted.bytes)).append("\n");
    return text.append(accepted.bytes);
}

// The stored root, or none when there is none; a record that is not a root
// of this policy throws.
std::optional<TrustRoot> readStored(const platform::Directory& root, const Policy& policy) {
    if (root.kind(trustRootName) == platform::Kind::Missing) return std::nullopt;
    const std::string record =
        platform::readSmall(root, trustRootName, policy.maxRootBytes + headerBytes);
    require(record.size() > headerBytes && record.starts_with(recordMagic), "root_format");
    const std::string_view rest = std::string_view(record).substr(recordMagic.size());
    require(rest.starts_with(digestField) && rest[digestField.size() + 64] == '\n',
            "root_format");
    const std::string_view document = rest.substr(digestField.size() + 65);
    require(rest.substr(digestField.size(), 64) == sha256(document), "root_format");
    return parseRoot(document, policy);
}

}  // namespace

TrustRoot newestTrustRoot(const platform::Directory& root, const Policy& policy,
                          DamagedRoot damaged) {
    TrustRoot compiled = compiledRoot(policy);
    std::optional<TrustRoot> stored;
    try {
        stored = readStored(root, policy);
    } catch (const Error&) {
        diagnoseCurrentException("the stored trust root");
        if (damaged == DamagedRoot::SetAside)
            root.publish(trustRootName, root, damagedTrustRootName,
                         platform::Existing::Replace);
    }
    if (stored && stored->version > compiled.version) return std::move(*stored);
    return compiled;
}

void keepTrustRoot(const platform::Directory& root, const TrustRoot& accepted,
                   const Policy& policy) {
    std::optional<TrustRoot> stored;
    try {
        stored = readStored(root, policy);
    } catch (const Error&) {
        // A damaged record is replaced.
    }
    if (stored && stored->version >= accepted.version) return;
    replaceSmall(root, trustRootName, recordOf(accepted));
}

Policy storedReleasePolicy(const platform::Directory& root, const Policy& policy) {
    if (policy.trustRoots == Policy::TrustRoots::Compiled) return policy;
    return storedPolicy(policy, newestTrustRoot(root, policy, DamagedRoot::PassOver));
}

Policy offeredReleasePolicy(const std::filesystem::path& path, const Policy& policy) {
    if (policy.trustRoots == Policy::TrustRoots::Compiled) return policy;
    if (platform::probe(path) == platform::Kind::Missing)
        return releasePolicy(policy, compiledRoot(policy));
    const platform::Directory root = platform::Directory::named(path, platform::Missing::Fail);
    return releasePolicy(policy, newestTrustRoot(root, policy, DamagedRoot::PassOver));
}

void refuseRevokedStored(const platform::Directory& root, const Policy& policy,
                         std::string_view manifest) {
    if (policy.trustRoots == Policy::TrustRoots::Compiled) return;
    refuseRevoked(newestTrustRoot(root, policy, DamagedRoot::PassOver), manifest);
}

}  // namespace kelvaris::update::detail
