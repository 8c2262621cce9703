// Workers: the independent tasks of one call (the files of a tree to check
// or copy, a manifest's entries and its digest) run on a few threads that
// live only inside that call, with the outcome of a single in-order pass.
#pragma once

#include <cstddef>
#include <functional>

namespace kelvaris::update::detail {

// Threads that runInOrder may use: the machine's cores (at most 16), or 1 in
// a build with KELVARIS_SINGLE_THREAD.
unsigned workerCount();

// Runs task(0) .. task(count - 1) on up to `workers` threads, the caller's
// among them. The outcome is that of running them in order on one thread and
// stopping at the first failure: when tasks fail, the failure of the lowest
// index is rethrown unchanged, and every lower index has run to its end.
// Higher indices may have run too (their effects are the caller's to
// discard). Every thread has ended when the call returns or throws; the
// tasks run nothing of the caller's beyond themselves.
void runInOrder(std::size_t count, const std::function<void(std::size_t)>& task,
                unsigned workers = workerCount());

}  // namespace kelvaris::update::detail
