// Signature check and parsing of the largest manifest the limits allow.
#include <algorithm>

#include "bench_support.hpp"

namespace kelvaris::bench {
namespace {

// A manifest of up to `wanted` entries: the entrypoint and files under
// "data/", as many as fit in maxManifestBytes (8192 lines that each carry a
// 64-digit digest cannot fit, so for large counts the byte limit binds).
std::string largeManifest(std::size_t wanted) {
    ManifestText text;
    text.add("pellgard_gl_x64.exe", "#!/bin/sh\nexit 0\n");
    const std::size_t fixed = text.text().size() + 8;  // room for a longer "files" count
    // "file", size, digest and path, each followed by a tab or the newline
    const std::size_t line = 5 + 5 + 65 + dataPath(0).size() + 1;
    const std::size_t fit = (update::maxManifestBytes - fixed) / line;
    const std::size_t count = std::min({wanted - 1, fit, update::maxFiles - 1});
    for (std::size_t i = 0; i < count; ++i) {
        const std::string path = dataPath(i);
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

}  // namespace
}  // namespace kelvaris::bench
