// Signature check and parsing of the largest manifest the limits allow, and
// what that check has to cost at least: one Ed25519 verification and one
// SHA-256 of the same bytes, done directly with OpenSSL.
#include <algorithm>

#include "bench_support.hpp"

namespace kelvaris::bench {
namespace {

// The shortest release paths the policy allows for many files: "data/0000".
std::string shortPath(std::size_t i) {
    std::string digits = std::to_string(i);
    return "data/" + std::string(digits.size() < 4 ? 4 - digits.size() : 0, '0') + digits;
}

// A manifest of up to `wanted` entries: the entrypoint and files under
// "data/", as many as fit in maxManifestBytes. 8192 lines that each carry a
// 64-digit digest cannot fit, so for large counts the byte limit binds; the
// shortest paths give the most entries that can be listed.
std::string largeManifest(std::size_t wanted) {
    ManifestText text;
    text.add("pellgard_gl_x64.exe", "#!/bin/sh\nexit 0\n");
    const std::size_t fixed = text.text().size() + 8;  // room for a longer "files" count
    // "file", size, digest and path, each followed by a tab or the newline
    const std::size_t line = 5 + 5 + 65 + shortPath(0).size() + 1;
    const std::size_t fit = (update::maxManifestBytes - fixed) / line;
    const std::size_t count = std::min({wanted - 1, fit, update::maxFiles - 1});
    for (std::size_t i = 0; i < count; ++i) {
        const std::string path = shortPath(i);
        text.files.push_back({path, 4096, testing::sha256Hex(path)});
    }
    return text.text();
}

void VerifyManifest(benchmark::State& state) {
    const KeyPair key;
    const Policy policy = testing::policyFor(key);
    const std::string manifest = largeManifest(static_cast<std::size_t>(state.range(0)));
    const std::vector<std::uint8_t> signature = key.sign(manifest);
    std::size_t files = 0;
    for (auto _ : state) {
        const update::Manifest m =
            update::verifyManifest(manifest, signature, policy, ManifestText::now);
        files = m.files().size();
        benchmark::DoNotOptimize(files);
    }
    state.counters["files"] = static_cast<double>(files);
    state.counters["manifest_bytes"] = static_cast<double>(manifest.size());
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * files));
}
BENCHMARK(VerifyManifest)->Arg(8192)->Arg(1000)->ArgName("wanted")->Unit(benchmark::kMillisecond);

// The floor under VerifyManifest: the same manifest bytes and signature, one
// Ed25519 verification (EVP_DigestVerify) and one SHA-256 (EVP_Digest) and
// nothing else. The key is made from its 32 raw bytes in every iteration, as
// a policy holds it. bench/run compares the two at the largest size.
void Ed25519VerifyAndSha256(benchmark::State& state) {
    const KeyPair key;
    const std::string manifest = largeManifest(static_cast<std::size_t>(state.range(0)));
    const std::vector<std::uint8_t> signature = key.sign(manifest);
    const auto* bytes = reinterpret_cast<const unsigned char*>(manifest.data());
    for (auto _ : state) {
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> publicKey(
            EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.publicKey().data(),
                                        key.publicKey().size()),
            EVP_PKEY_free);
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                        EVP_MD_CTX_free);
        if (!publicKey || !context ||
            EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, publicKey.get()) != 1 ||
            EVP_DigestVerify(context.get(), signature.data(), signature.size(), bytes,
                             manifest.size()) != 1) {
            state.SkipWithError("Ed25519 verification failed");
            break;
        }
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_Digest(bytes, manifest.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
            state.SkipWithError("SHA-256 failed");
            break;
        }
        benchmark::DoNotOptimize(digest);
    }
    state.counters["manifest_bytes"] = static_cast<double>(manifest.size());
}
BENCHMARK(Ed25519VerifyAndSha256)->Arg(8192)->Arg(1000)->ArgName("wanted")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelvaris::bench
