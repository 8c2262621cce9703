// The trust root: the signed document that says which keys a player trusts,
// and the one step from version N to N+1 of its chain. Verification only:
// the bytes are handed in, nothing here knows where they are kept.
//
// The document, in the line format of the manifest:
//
//   KELVARIS-ROOT-V1
//   product         TAB the product, as the policy names it
//   version         TAB N (from 1)
//   expires         TAB Unix seconds after which it is no longer the newest
//   root-threshold  TAB how many distinct root keys sign the next version
//   keys            TAB the number of key lines (1 to maxRootKeys)
//   key TAB id TAB 64 hex digits TAB use      (one line per key)
//   end
//
// A key's use is what it may sign: "root" (the next root), "release" (a
// manifest), "root+release", "retired" (nothing new; releases it signed that
// a store holds stay trusted) or "revoked" (nothing, stored releases
// included; every later version keeps it revoked). A release needs one
// signature by a release key, as a manifest carries one.
//
// Its signatures, detached, one per key, in a file of their own:
//
//   KELVARIS-ROOT-SIGNATURES-V1
//   signature TAB key id TAB 128 hex digits   (Ed25519 over the root's bytes)
//   end
#pragma once

#include <kelvaris/update.hpp>

#include <array>
#include <span>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvaris::update::detail {

inline constexpr std::string_view rootMagic = "KELVARIS-ROOT-V1";
inline constexpr std::string_view rootSignaturesMagic = "KELVARIS-ROOT-SIGNATURES-V1";
inline constexpr std::size_t maxRootKeys = 32;
// The versions one fetch follows at most; the next fetch goes on from there.
inline constexpr std::size_t maxRootSteps = 256;

enum class KeyUse { Root, Release, RootAndRelease, Retired, Revoked };

struct RootKey {
    PublicKey key;
    KeyUse use = KeyUse::Release;
};

// A parsed trust root. `bytes` is its exact text; empty for the version 1
// that a policy without a compiled root stands for.
struct TrustRoot {
    std::uint64_t version = 0;
    std::uint64_t expires = 0;
    std::uint64_t threshold = 0;
    std::vector<RootKey> keys;
    std::string bytes;
};

struct RootSignature {
    std::string keyId;
    std::array<std::uint8_t, 64> bytes{};
};

// The document's checks on its own (product, grammar, key lines, a threshold
// its own root keys can meet, a release key): "root_format" for any of them,
// "root_limit" above policy.maxRootBytes.
TrustRoot parseRoot(std::string_view bytes, const Policy& policy);
std::vector<RootSignature> parseRootSignatures(std::string_view bytes, const Policy& policy);

// The texts the publisher writes.
std::string rootText(const TrustRoot& root, std::string_view product);
std::string rootSignaturesText(const std::vector<RootSignature>& signatures);
std::string_view keyUseName(KeyUse use);

// The first root of the chain the policy trusts: its compiled root, or
// version 1 listing its keys for both uses with threshold 1, never expiring.
TrustRoot compiledRoot(const Policy& policy);

// Version current.version + 1, accepted: its own checks, then its number
// ("root_version"), a threshold of current's root keys and one of its own
// ("root_threshold"; each key counted once however often it is listed or
// signed, unknown key ids ignored), and every key current revoked still
// revoked ("root_unrevoked"). Its expiry is not judged here.
TrustRoot nextRoot(const TrustRoot& current, std::string_view bytes,
                   std::string_view signatures, const Policy& policy);
// The distinct keys with a root use in `signer` that made one of these
// signatures over `bytes`.
std::size_t rootSigners(const TrustRoot& signer, std::string_view bytes,
                        const std::vector<RootSignature>& signatures);

// "root_expired" once now has reached the newest root's expiry.
void requireCurrent(const TrustRoot& newest, std::uint64_t now);

// The policy a new manifest is verified with: the newest root's release keys.
Policy releasePolicy(const Policy& compiled, const TrustRoot& newest);
// The policy the releases a store holds are read with: besides those, the
// retired keys, the root keys (which may have signed releases before) and
// the compiled ones, never a revoked key: a rotation leaves every stored
// release trusted until a root revokes its key. At most as many as a policy
// holds, release keys first.
Policy storedPolicy(const Policy& compiled, const TrustRoot& newest);
// "key_revoked" when the manifest's key-id names a key the root revoked.
void refuseRevoked(const TrustRoot& newest, std::string_view manifest);

}  // namespace kelvaris::update::detail
