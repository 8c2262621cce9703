// libFuzzer target for manifest verification, and for the step to the next
// trust root. Every input is signed with a fixed test key before it is
// verified, so the fuzzer reaches the parsers that sit behind the signature
// checks instead of stopping at "bad_signature".
#include <kelvaris/update.hpp>

#include "verification/manifest.hpp"
#include "verification/trust_root.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace kelvaris::update;

// A fixed "now" inside the validity of the seed corpus manifests.
constexpr std::uint64_t now = 1'800'000'000;

// Fixed 32-byte Ed25519 seed: the same key on every run, so corpus entries
// stay reproducible.
constexpr std::array<std::uint8_t, 32> seed = {
    0x4b, 0x65, 0x6c, 0x76, 0x61, 0x72, 0x69, 0x73, 0x2d, 0x66, 0x75, 0x7a, 0x7a, 0x2d, 0x6b, 0x65,
    0x79, 0x2d, 0x6e, 0x6f, 0x74, 0x2d, 0x66, 0x6f, 0x72, 0x2d, 0x75, 0x73, 0x65, 0x21, 0x00, 0x01};

struct KeyFree {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct ContextFree {
    void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};

struct Harness {
    std::unique_ptr<EVP_PKEY, KeyFree> key;
    Policy policy;

    Harness()
        : key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size())) {
        if (!key) std::abort();
        PublicKey trusted{"k1", {}};
        std::size_t length = trusted.bytes.size();
        if (EVP_PKEY_get_raw_public_key(key.get(), trusted.bytes.data(), &length) != 1 ||
            length != trusted.bytes.size())
            std::abort();
        policy.keys.push_back(trusted);
    }

    std::vector<std::uint8_t> sign(std::string_view bytes) const {
        std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
        std::vector<std::uint8_t> signature(64);
        std::size_t length = signature.size();
        if (!context ||
            EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
            EVP_DigestSign(context.get(), signature.data(), &length,
                           reinterpret_cast<const unsigned char*>(bytes.data()),
                           bytes.size()) != 1 ||
            length != signature.size())
            std::abort();
        return signature;
    }
};

const Harness& harness() {
    static const Harness instance;
    return instance;
}

// What every accepted manifest must satisfy, whatever the input was.
void checkAccepted(const Manifest& manifest, std::string_view bytes, const Policy& policy) {
    bool hasEntrypoint = false;
    std::uint64_t total = 0;
    std::set<std::string_view> paths;
    // Every entry views the manifest's own copy of the bytes.
    const std::string_view own = manifest.bytes();
    const auto inOwn = [&](std::string_view part) {
        return part.data() >= own.data() && part.data() + part.size() <= own.data() + own.size();
    };
    if (own != bytes) std::abort();
    for (const Entry& entry : manifest.files()) {
        if (!inOwn(entry.path) || !inOwn(entry.sha256)) std::abort();
        if (entry.size > maxFileBytes || entry.sha256.size() != 64) std::abort();
        total += entry.size;
        if (entry.path == policy.entrypoint) hasEntrypoint = true;
        if (!paths.insert(entry.path).second) std::abort();
    }
    if (!hasEntrypoint || total > maxTotalBytes || manifest.files().empty() ||
        manifest.files().size() > maxFiles || manifest.release() < policy.minimumRelease ||
        manifest.digest() != sha256(bytes) || bytes.size() > maxManifestBytes)
        std::abort();
}

// The failure's code, or "" when the call returns.
template <typename Call>
std::string codeOf(const Call& call) {
    try {
        call();
    } catch (const Error& error) {
        return error.what();
    }
    return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Harness& fixed = harness();
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::vector<std::uint8_t> signature = fixed.sign(bytes);
    // Rejections are the expected outcome for almost every input; the
    // verification that keeps no entry must reach the same verdict.
    std::string digest;
    const std::string code = codeOf([&] {
        const Manifest manifest = verifyManifest(bytes, signature, fixed.policy, now);
        checkAccepted(manifest, bytes, fixed.policy);
        digest = manifest.digest();
    });
    std::string only;
    if (codeOf([&] { only = detail::verifyOnly(bytes, signature, fixed.policy, now).digest; }) !=
            code ||
        only != digest)
        std::abort();
    // The same bytes as the next trust root after version 1 (the fixed key
    // for every use): an accepted root is version 2 and lists a release key.
    detail::RootSignature rootSignature;
    rootSignature.keyId = "k1";
    std::copy(signature.begin(), signature.end(), rootSignature.bytes.begin());
    const std::string signatures = detail::rootSignaturesText({rootSignature});
    codeOf([&] {
        const detail::TrustRoot next =
            detail::nextRoot(detail::compiledRoot(fixed.policy), bytes, signatures, fixed.policy);
        if (next.version != 2 || next.bytes != bytes ||
            detail::releasePolicy(fixed.policy, next).keys.empty())
            std::abort();
    });
    return 0;
}
