// Workers for the tree operations of the store and the verification of a
// manifest.
#include "base/workers.hpp"

#include "base/diagnostics.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace kelvaris::update::detail {

unsigned workerCount() {
#ifdef KELVARIS_SINGLE_THREAD
    return 1;
#else
    return std::clamp(std::thread::hardware_concurrency(), 1U, 16U);
#endif
}

unsigned tasksWithin(std::optional<std::size_t> left, HandleUse use, unsigned most) {
    most = std::max(most, 1U);
    if (!left || use.each == 0) return most;
    const std::size_t free = *left - std::min(*left, use.besides);
    return static_cast<unsigned>(std::clamp<std::size_t>(free / use.each, 1, most));
}

void runInOrder(std::size_t count, const std::function<void(std::size_t)>& task,
                unsigned workers) {
    if (workers <= 1 || count <= 1) {
        for (std::size_t i = 0; i < count; ++i) task(i);
        return;
    }
    // Indices are handed out in increasing order; once an index has failed,
    // no higher index is started. So every index below the lowest failure
    // was started before it failed, and has finished once all threads end.
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> lowestFailure{count};
    std::mutex guard;
    std::exception_ptr failure;
    Diagnostics* const diagnostics = Diagnostics::current();
    auto work = [&]() noexcept {
        const Diagnostics::Joined joined(diagnostics);
        for (;;) {
            const std::size_t i = next.fetch_add(1);
            if (i >= count || i > lowestFailure.load()) return;
            try {
                task(i);
            } catch (...) {
                const std::lock_guard<std::mutex> hold(guard);
                if (i < lowestFailure.load()) {
                    lowestFailure.store(i);
                    failure = std::current_exception();
                }
            }
        }
    };
    {
        // Declared after everything the threads use, so they are joined first.
        std::vector<std::jthread> helpers;
        const std::size_t wanted = std::min<std::size_t>(workers, count) - 1;
        helpers.reserve(wanted);
        for (std::size_t t = 0; t < wanted; ++t) {
            try {
                helpers.emplace_back(work);
            } catch (const std::system_error&) {
                break;  // fewer threads: the caller's own thread still runs every task
            }
        }
        work();
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace kelvaris::update::detail
