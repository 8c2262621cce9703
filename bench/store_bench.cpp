// The install transaction into a fresh store and the re-verification of the
// active release, for many small files and for one large file; and the
// install of a release of many files with every file flushed on its own
// against one flush of the volume.
#include "bench_support.hpp"

#ifdef __linux__
#include <linux/magic.h>
#include <sys/vfs.h>

#include "platform/posix/system_calls.hpp"
#endif

namespace kelvaris::bench {
namespace {

// A signed release of `count` files of `kib` KiB under "data/" (64 to a
// directory) besides the entrypoint, written under dir/payload.
Release payloadRelease(const KeyPair& key, const TempDir& dir, std::size_t count,
                       std::size_t kib) {
    std::vector<ListedFile> files;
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

void installRuns(benchmark::State& state, std::size_t count, std::size_t kib) {
    const KeyPair key;
    const TempDir dir;
    const Release r = payloadRelease(key, dir, count, kib);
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

// range(0): number of files; range(1): size of each in KiB.
void Install(benchmark::State& state) {
    installRuns(state, static_cast<std::size_t>(state.range(0)),
                static_cast<std::size_t>(state.range(1)));
}

#ifdef __linux__
// range(0): number of files of 4 KiB, more than a stage flushes one by one;
// range(1): 1 where the store's file system is one whose syncfs is not known
// to flush (the platform layer is told FUSE's type: every file is flushed on
// its own), 0 where it is (told ext4's: one syncfs).
void InstallFlushes(benchmark::State& state) {
    static bool perFile;
    perFile = state.range(1) != 0;
    namespace posix = update::platform::posix;
    posix::systemCalls().linuxFstatfs = [](int, struct statfs* status) {
        *status = {};
        status->f_type = perFile ? FUSE_SUPER_MAGIC : EXT4_SUPER_MAGIC;
        return 0;
    };
    installRuns(state, static_cast<std::size_t>(state.range(0)), 4);
    posix::resetSystemCalls();
}
#endif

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
#ifdef __linux__
BENCHMARK(InstallFlushes)
    ->ArgNames({"files", "per_file"})
    ->Args({160, 1})
    ->Args({160, 0})
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
#endif
BENCHMARK(ReadActive)
    ->ArgNames({"files", "KiB"})
    ->Args({2000, 4})
    ->Args({1, 256 * 1024})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace kelvaris::bench
