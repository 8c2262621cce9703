// The workers: any number of threads gives the outcome of one in-order pass,
// what the tasks note reaches their caller, and an operation near the limit
// of open handles runs fewer tasks at once but never none.
#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/diagnostics.hpp"
#include "base/workers.hpp"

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

// How many tasks run at once near the limit of open handles: as many as
// fit, at most the asked number, never none, and never an underflow when the
// operation alone already needs more than is left.
TEST(TasksWithin, AsManyAsFitButNeverNone) {
    struct Case {
        const char* name;
        std::optional<std::size_t> left;
        detail::HandleUse use;
        unsigned most;
        unsigned expected;
    };
    const Case cases[] = {
        // no limit that the operation could reach
        {"no limit", std::nullopt, {3, 2}, 8, 8},
        {"tasks hold nothing", 4, {0, 2}, 8, 8},
        {"at most none asked", std::nullopt, {}, 0, 1},
        // bounded by what is left
        {"plenty left", 1000, {3, 10}, 8, 8},
        {"room for three", 11, {3, 2}, 8, 3},
        {"room for exactly most", 26, {3, 2}, 8, 8},
        // near the limit: the caller's thread alone
        {"room for less than one", 4, {3, 2}, 8, 1},
        {"nothing left", 0, {3, 2}, 8, 1},
        {"the operation needs more than is left", 1, {3, 5}, 8, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(detail::tasksWithin(c.left, c.use, c.most), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace kelvaris::testing
