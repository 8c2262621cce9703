// POSIX layer: mapped files (Mapping). A shared mapping, so that written
// pages are the file's own pages and dropped pages come back from it. An
// access of a page the file no longer has (cut short) or that the device
// could not read is a SIGBUS; the guard turns it into a failure.
//
// POSIX only: this file uses only what POSIX defines; dropping pages is one
// of the additions of posix/linux.cpp.
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <limits>

#include "base/failure.hpp"
#include "platform/internal.hpp"
#include "platform/posix/system_calls.hpp"

namespace kelvaris::update::platform {

using detail::fail;
using detail::require;

namespace {

// Where a guard on this thread resumes after a fault, if one runs. Read by
// the signal handler: the initial-exec model makes that a plain load, never
// a call that could allocate.
struct Recovery {
    sigjmp_buf point;
};
#if defined(__GNUC__)
[[gnu::tls_model("initial-exec")]]
#endif
thread_local Recovery* recovery = nullptr;

// The SIGBUS handler that was there before the guard's (or the default).
struct sigaction earlier {};

// Only faults of a page are a guard's: BUS_ADRERR for an access past the
// file's end or a page the device could not read, BUS_OBJERR for an error of
// the object behind it. An unaligned access, or a signal another process
// sent, is the earlier handler's.
bool pageFault(const siginfo_t* info) noexcept {
    return info->si_code == BUS_ADRERR || info->si_code == BUS_OBJERR;
}
bool sent(const siginfo_t* info) noexcept {
    return info->si_code <= 0 || info->si_code == SI_USER || info->si_code == SI_QUEUE;
}

extern "C" void onBusError(int signal, siginfo_t* info, void* context) {
    Recovery* const guard = recovery;
    if (guard && pageFault(info)) siglongjmp(guard->point, 1);
    if (earlier.sa_flags & SA_SIGINFO) {
        earlier.sa_sigaction(signal, info, context);
    } else if (earlier.sa_handler == SIG_IGN && sent(info)) {
        // Ignored, as it was: only a fault cannot be ignored.
    } else if (earlier.sa_handler != SIG_DFL && earlier.sa_handler != SIG_IGN) {
        earlier.sa_handler(signal);
    } else {
        // The default, as if no handler had been there: the process ends
        // with the signal (SIGBUS is not blocked here, SA_NODEFER).
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        posix::systemCalls().sigaction(SIGBUS, &fallback, nullptr);
        raise(SIGBUS);
    }
}

// Installed once for the process and kept: other threads may be in a guard
// at any time. SA_NODEFER with an empty mask leaves the thread's signal mask
// as it was, so the jump back needs no mask of its own (sigsetjmp without
// one costs no system call).
bool installHandler() noexcept {
    // The earlier handler is known before ours can run.
    if (posix::systemCalls().sigaction(SIGBUS, nullptr, &earlier) != 0) return false;
    struct sigaction action {};
    action.sa_sigaction = onBusError;
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    return posix::systemCalls().sigaction(SIGBUS, &action, nullptr) == 0;
}

}  // namespace

void Mapping::guard(void (*step)(void* context) noexcept, void* context) {
    static const bool installed = installHandler();
    require(installed, "file_map");
    Recovery here;
    Recovery* const outer = recovery;
    if (sigsetjmp(here.point, 0) != 0) {
        std::atomic_signal_fence(std::memory_order_seq_cst);
        recovery = outer;
        fail("file_map");
    }
    recovery = &here;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    step(context);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    recovery = outer;
}

class MappingAccess {
public:
    static Mapping make(const File& file, std::uint64_t size, int protection) {
        if (size == 0) return Mapping();
        require(size <= std::numeric_limits<std::size_t>::max() &&
                    size <= static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()),
                "file_map");
        void* data = posix::systemCalls().mmap(nullptr, static_cast<std::size_t>(size), protection,
                                               MAP_SHARED, static_cast<int>(file.handle()), 0);
        require(data != MAP_FAILED, "file_map");
        return Mapping(static_cast<std::uint8_t*>(data), static_cast<std::size_t>(size), noHandle);
    }
};

Mapping Mapping::read(const File& file) {
    return MappingAccess::make(file, file.size(), PROT_READ);
}

Mapping Mapping::write(File& file, std::uint64_t size) {
    require(size <= static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()), "file_write");
    const int fd = static_cast<int>(file.handle());
    posix::check(posix::retry([&] {
                     return posix::systemCalls().ftruncate(fd, static_cast<off_t>(size));
                 }) == 0,
                 "file_write");
    if (size > 0) {
        // Blocks are reserved now: a write fault into a sparse page of a full
        // volume would end the process instead of failing a call. A file
        // system that cannot reserve (EINVAL, EOPNOTSUPP) is written as it
        // comes.
        const int error = posix::systemCalls().posixFallocate(fd, 0, static_cast<off_t>(size));
        if (error != 0 && error != EINVAL && error != EOPNOTSUPP) {
            errno = error;
            posix::check(false, "file_write");
        }
    }
    return MappingAccess::make(file, size, PROT_READ | PROT_WRITE);
}

void unmapView(std::uint8_t* data, std::size_t size, NativeHandle) noexcept {
    if (data) posix::systemCalls().munmap(data, size);
}

void Mapping::release() noexcept {
    if (data_) posix::dropPages(data_, size_);
}

}  // namespace kelvaris::update::platform
