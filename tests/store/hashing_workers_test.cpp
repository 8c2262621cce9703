// The hashing workers under the store's tree operations report the first
// failing file in manifest order (the workers themselves:
// tests/base/workers_test.cpp).
#include "store_fixture.hpp"

namespace kelvaris::testing {
namespace {

// A large file failing late in its pass is listed before a small file that
// fails at once: whatever thread finishes first, the earlier file decides.
TEST(HashingWorkers, FirstFailingFileInManifestOrderDecides) {
    const std::string big(4 << 20, 'b');
    Files files = StoreFixture::defaultFiles("1");
    files["data/a_big.bin"] = big;
    for (int i = 0; i < 8; ++i) files["data/z_small_" + std::to_string(i)] = "small";
    auto damage = [&](const fs::path& tree) {
        writeFile(tree / "data/a_big.bin", big.substr(1) + "c");               // "file_hash", at its end
        writeFile(tree / "data/z_small_5", "smaller");                         // "file_size", at once
        writeFile(tree / "data/z_small_6", "x");                               // "file_size", at the end
    };
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        StoreFixture bench;
        Signed one = bench.release(1, files);
        bench.install(one);
        damage(bench.releaseDirectory(one));
        EXPECT_CODE(bench.readActive(), "file_hash");

        Signed two = bench.release(2, files);
        damage(two.payload);
        EXPECT_CODE(bench.install(two), "file_hash");
        EXPECT_TRUE(bench.leftovers().empty());
    }
}

}  // namespace
}  // namespace kelvaris::testing
