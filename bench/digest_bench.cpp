// SHA-256 of a buffer in memory, and the store's streaming copy-and-check of
// one large file on a real disk (the temporary directory, not a RAM disk).
#include <optional>

#include "bench_support.hpp"
#include "store/store.hpp"

namespace kelvaris::bench {
namespace {

void setBytesProcessed(benchmark::State& state, std::uint64_t bytesPerIteration) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(bytesPerIteration));
}

void Sha256Buffer(benchmark::State& state) {
    const std::string bytes = bulkBytes(static_cast<std::size_t>(state.range(0)) * mebibyte);
    for (auto _ : state) benchmark::DoNotOptimize(update::sha256(bytes));
    setBytesProcessed(state, bytes.size());
}
BENCHMARK(Sha256Buffer)->Arg(64)->ArgName("MiB")->Unit(benchmark::kMillisecond);

// range(0): file size in MiB; range(1): 1 copies into a new file, 0 only
// reads and checks.
void CopyOrCheck(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0)) * mebibyte;
    const bool copy = state.range(1) != 0;
    TempDir dir;
    const ListedFile listed = writeLargeFile(dir / "source" / "big.bin", "data/big.bin", size);
    const update::Entry entry{listed.path, listed.size, listed.sha256};
    const fs::path target = dir / "target" / "big.bin";
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(target);
        state.ResumeTiming();
        update::platform::File source(dir / "source" / "big.bin", update::platform::File::Mode::Read);
        std::optional<update::platform::File> out;
        if (copy) {
            fs::create_directories(target.parent_path());
            out.emplace(target, update::platform::File::Mode::New);
        }
        update::detail::copyOrCheck(source, entry, out ? &*out : nullptr);
    }
    setBytesProcessed(state, size);
}
BENCHMARK(CopyOrCheck)
    ->ArgNames({"MiB", "copy"})
    ->Args({256, 1})
    ->Args({256, 0})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace kelvaris::bench
