// The hashing workers: any number of threads gives the outcome of one
// in-order pass, and the tree operations built on them report the first
// failing file in manifest order.
#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/diagnostics.hpp"
#include "base/workers.hpp"
#include "store_fixture.hpp"

namespace kelvaris::testing {
namespace {

namespace detail = update::detail;

TEST(RunInOrder, OutcomeOfOneInOrderPass) {
    struct Case {
        const char* name;
        std::size_t count;
        std::set<std::size_t> failing;
        std::set<std::size_t> slow;  // fail only after a pause, so a later one fails first
    };
    const Case cases[] = {
        {"nothing to do", 0, {}, {}},
        {"one task", 1, {}, {}},
        {"all succeed", 200, {}, {}},
        {"the only task fails", 1, {0}, {}},
        {"first fails", 50, {0}, {}},
        {"last fails", 50, {49}, {}},
        {"two fail, the lower decides", 50, {7, 30}, {}},
        {"a slow failure beats a quick later one", 50, {3, 4, 5, 6}, {3}},
    };
    for (const Case& c : cases) {
        for (unsigned workers : {1U, 2U, 8U}) {
            SCOPED_TRACE(std::string(c.name) + ", workers " + std::to_string(workers));
            std::vector<std::atomic<int>> runs(c.count);
            auto task = [&](std::size_t i) {
                ++runs[i];
                if (c.slow.contains(i)) std::this_thread::sleep_for(std::chrono::milliseconds(30));
                if (c.failing.contains(i)) throw std::runtime_error("task " + std::to_string(i));
            };
            const std::size_t first = c.failing.empty() ? c.count : *c.failing.begin();
            try {
                detail::runInOrder(c.count, task, workers);
                EXPECT_TRUE(c.failing.empty());
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), "task " + std::to_string(first));
            }
            for (std::size_t i = 0; i < c.count; ++i) {
                // below the first failure everything ran, and nothing ran twice
                if (i <= first) {
                    EXPECT_EQ(runs[i].load(), 1) << "task " << i;
                }
                EXPECT_LE(runs[i].load(), 1) << "task " << i;
            }
            // one worker is exactly the in-order pass: nothing after the failure
            if (workers == 1) {
                for (std::size_t i = first + 1; i < c.count; ++i) {
                    EXPECT_EQ(runs[i].load(), 0) << "task " << i;
                }
            }
        }
    }
}

// A large file failing late in its pass is listed before a small file that
// fails at once: whatever thread finishes first, the earlier file decides.
// What the tasks of one call note reaches that call's diagnostics, whatever
// thread ran them, and is handed over on the caller's thread only; a flood of
// texts is bounded and said to be.
TEST(RunInOrder, DiagnosticsOfTasksReachTheCaller) {
    struct Case {
        const char* name;
        std::size_t count;
        unsigned workers;
    };
    const Case cases[] = {
        {"one thread", 10, 1},
        {"several threads", 40, 8},
        {"more texts than are kept", detail::Diagnostics::maxTexts + 30, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> texts;
        bool elsewhere = false;
        const std::thread::id caller = std::this_thread::get_id();
        {
            detail::Diagnostics diagnostics([&](std::string_view text) {
                elsewhere = elsewhere || std::this_thread::get_id() != caller;
                texts.emplace_back(text);
            });
            detail::runInOrder(
                c.count,
                [&](std::size_t i) {
                    detail::diagnose("task " + std::to_string(i));
                    // A delivery asked for on a worker hands nothing over.
                    if (std::this_thread::get_id() != caller) diagnostics.deliver();
                },
                c.workers);
        }
        EXPECT_FALSE(elsewhere);
        const std::size_t kept = std::min(c.count, detail::Diagnostics::maxTexts);
        ASSERT_EQ(texts.size(), kept + (c.count > kept ? 1 : 0)) << ::testing::PrintToString(texts);
        if (c.count > kept) {
            EXPECT_EQ(texts.back(), std::to_string(c.count - kept) + " further diagnostics dropped");
        }
        EXPECT_EQ(detail::Diagnostics::current(), nullptr);
    }
    detail::diagnose("without diagnostics open, a text goes nowhere");
}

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
