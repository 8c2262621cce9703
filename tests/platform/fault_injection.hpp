// Makes chosen system calls of the POSIX platform layer fail on demand,
// through the layer's system-call table. Construct a FaultInjection in a test;
// it installs counting wrappers and restores the live calls on destruction.
#pragma once

#include <cerrno>
#include <functional>
#include <string>

#include "platform/posix/system_calls.hpp"

namespace kelvaris::testing {

namespace platform = update::platform;
namespace posix = update::platform::posix;

// One call's plan: the call numbered `failAt` (0 = the first) fails with
// `error`; every call is counted. -1 never fails.
struct Trigger {
    int failAt = -1;
    int error = 0;
    int calls = 0;

    bool fire() { return calls++ == failAt; }
};

class FaultInjection {
public:
    // `open` counts both open and openat.
    static inline Trigger write, fsync, renameat2, read, open;
    // Called with the name before every openat, for tests that change the
    // tree in the middle of a walk.
    static inline std::function<void(const char*)> beforeOpenat;

    FaultInjection() {
        clear();
        posix::SystemCalls& calls = posix::systemCalls();
        live_ = calls;
        calls.write = [](int fd, const void* buffer, std::size_t count) -> ssize_t {
            if (write.fire()) return errno = write.error, -1;
            return live_.write(fd, buffer, count);
        };
        calls.fsync = [](int fd) {
            if (fsync.fire()) return errno = fsync.error, -1;
            return live_.fsync(fd);
        };
        calls.linuxRenameat2 = [](int fromDir, const char* from, int toDir, const char* to,
                                  unsigned flags) {
            if (renameat2.fire()) return errno = renameat2.error, -1;
            return live_.linuxRenameat2(fromDir, from, toDir, to, flags);
        };
        calls.read = [](int fd, void* buffer, std::size_t count) -> ssize_t {
            if (read.fire()) return errno = read.error, -1;
            return live_.read(fd, buffer, count);
        };
        calls.open = [](const char* path, int flags, mode_t mode) {
            if (open.fire()) return errno = open.error, -1;
            return live_.open(path, flags, mode);
        };
        calls.openat = [](int dirFd, const char* path, int flags, mode_t mode) {
            if (beforeOpenat) beforeOpenat(path);
            if (open.fire()) return errno = open.error, -1;
            return live_.openat(dirFd, path, flags, mode);
        };
    }
    ~FaultInjection() {
        posix::resetSystemCalls();
        clear();
    }
    FaultInjection(const FaultInjection&) = delete;
    FaultInjection& operator=(const FaultInjection&) = delete;

    // The calls as they were before this object changed them.
    static const posix::SystemCalls& live() { return live_; }

private:
    static void clear() {
        write = fsync = renameat2 = read = open = Trigger{};
        beforeOpenat = nullptr;
    }
    static inline posix::SystemCalls live_{};
};

}  // namespace kelvaris::testing
