// The install transaction into a fresh store and the re-verification of the
// active release, for many small files and for one large file.
#include "bench_support.hpp"

namespace kelvaris::bench {
namespace {

// A signed release of `count` files of `kib` KiB under "data/" (64 to a
// directory) besides the entrypoint, written under dir/payload.
Release payloadRelease(const KeyPair& key, const TempDir& dir, std::size_t count,
                       std::size_t kib) {
    std::vector<Entry> files;
    const fs::path payload = dir / "payload";
    for (std::size_t i = 0; i < count; ++i) {
        const std::string path = dataPath(i);
        if (kib >= 1024) {
            files.push_back(writeLargeFile(payload / path, path, kib * 1024));
        } else {
            const std::string contents = bulkBytes(kib * 1024, i);
            testing::writeFile(payload / path, contents);
            files.push_back({path, contents.size(), testing::sha256Hex(contents)});
        }
    }
    return makeRelease(key, payload, files);
}

void report(benchmark::State& state, const Release& r, std::size_t files) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * r.totalBytes));
    state.counters["files"] = static_cast<double>(files + 1);
}

// range(0): number of files; range(1): size of each in KiB.
void Install(benchmark::State& state) {
    const KeyPair key;
    const TempDir dir;
    const std::size_t count = static_cast<std::size_t>(state.range(0));
    const Release r = payloadRelease(key, dir, count, static_cast<std::size_t>(state.range(1)));
    const Policy policy = testing::policyFor(key);
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(dir / ("store-" + std::to_string(round)));
        const fs::path root = dir / ("store-" + std::to_string(++round));
        state.ResumeTiming();
        update::Installer installer(root, policy);
        benchmark::DoNotOptimize(
            installer.install(r.manifest, r.signature, r.payload, ManifestText::now));
    }
    report(state, r, count);
}

void ReadActive(benchmark::State& state) {
    const KeyPair key;
    const TempDir dir;
    const std::size_t count = static_cast<std::size_t>(state.range(0));
    const Release r = payloadRelease(key, dir, count, static_cast<std::size_t>(state.range(1)));
    update::Installer installer(dir / "store", testing::policyFor(key));
    installer.install(r.manifest, r.signature, r.payload, ManifestText::now);
    for (auto _ : state) benchmark::DoNotOptimize(installer.readActive(ManifestText::now));
    report(state, r, count);
}

BENCHMARK(Install)
    ->ArgNames({"files", "KiB"})
    ->Args({2000, 4})
    ->Args({1, 256 * 1024})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(ReadActive)
    ->ArgNames({"files", "KiB"})
    ->Args({2000, 4})
    ->Args({1, 256 * 1024})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace kelvaris::bench
