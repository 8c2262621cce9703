// Workers: the independent tasks of one call (the files of a tree to check
// or copy, a manifest's entries and its digest) run on a few threads that
// live only inside that call, with the outcome of a single in-order pass.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>

namespace kelvaris::update::detail {

// Threads that one call may use: the machine's cores (at most 16), or 1 in
// a build with KELVARIS_SINGLE_THREAD. Tasks that hold handles are bounded
// by what the process may still open as well (tasksWithin).
unsigned workerCount();

// What each task of an operation holds open at most while it runs (files,
// directories, connections), and what the operation opens besides them
// while they run.
struct HandleUse {
    std::size_t each = 0;
    std::size_t besides = 0;
};

// How many of an operation's tasks run at once when the process may still
// open `left` handles (none: no limit that one operation could reach): as
// many as fit in `left` with `use`, at most `most` and never fewer than one.
// An operation near the limit runs its tasks fewer at a time, down to one
// (the caller's thread alone), and never fails for lack of tasks: one task
// needs no more than the operation would without any.
unsigned tasksWithin(std::optional<std::size_t> left, HandleUse use, unsigned most);

// Runs task(0) .. task(count - 1) on up to `workers` threads, the caller's
// among them. The outcome is that of running them in order on one thread and
// stopping at the first failure: when tasks fail, the failure of the lowest
// index is rethrown unchanged, and every lower index has run to its end.
// Higher indices may have run too (their effects are the caller's to
// discard). Every thread has ended when the call returns or throws; the
// tasks run nothing of the caller's beyond themselves. Tasks that open
// handles are given a count bounded by tasksWithin.
void runInOrder(std::size_t count, const std::function<void(std::size_t)>& task,
                unsigned workers);

}  // namespace kelvaris::update::detail
