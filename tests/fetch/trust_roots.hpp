// Trust roots as the publisher makes them and the server offers them, for
// the fetch and crash-state tests.
#pragma once

#include "fetch/served_release.hpp"
#include "store/trust_root_store.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvaris::testing {

// A key as a root lists it.
struct Listed {
    std::string id;
    const KeyPair* key;
    update::detail::KeyUse use;
};
// A key that signs a root, under the id it signs as.
using Signer = std::pair<std::string, const KeyPair*>;

inline std::string rootText(std::uint64_t version, std::uint64_t threshold,
                     const std::vector<Listed>& keys, std::uint64_t expires) {
    update::detail::TrustRoot root;
    root.version = version;
    root.threshold = threshold;
    root.expires = expires;
    for (const Listed& k : keys) root.keys.push_back({k.key->trusted(k.id), k.use});
    return update::detail::rootText(root, Policy{}.product);
}

inline std::string signaturesOf(const std::string& document, const std::vector<Signer>& signers) {
    std::vector<update::detail::RootSignature> signatures;
    for (const auto& [id, key] : signers) {
        update::detail::RootSignature s;
        s.keyId = id;
        const std::vector<std::uint8_t> bytes = key->sign(document);
        std::copy(bytes.begin(), bytes.end(), s.bytes.begin());
        signatures.push_back(std::move(s));
    }
    return update::detail::rootSignaturesText(signatures);
}

// One root as the server offers it: roots/<number> and its signatures (none:
// the signature file is missing too).
struct Served {
    std::uint64_t number;
    std::string document;
    std::optional<std::string> signatures;
};

inline void serveRoot(LoopbackServer& server, const Served& root) {
    const std::string url = "/rel/roots/" + std::to_string(root.number);
    server.route(url, ok(root.document));
    if (root.signatures) server.route(url + ".signatures", ok(*root.signatures));
}

// The store's root version, 0 without one.
inline std::uint64_t storedVersion(const fs::path& root, const Policy& policy) {
    if (!fs::exists(root / "trust-root-v1")) return 0;
    const update::platform::Directory store =
        update::platform::Directory::named(root, update::platform::Missing::Fail);
    return update::detail::newestTrustRoot(store, policy, update::detail::DamagedRoot::PassOver)
        .version;
}

}  // namespace kelvaris::testing
