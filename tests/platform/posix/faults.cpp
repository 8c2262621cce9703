// The fault shim of tests/platform/faults.hpp on the POSIX layer's
// system-call table: the operations are its calls, the failures errno values.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/faults.hpp"
#include "platform/posix/system_calls.hpp"

namespace kelvaris::testing::faults {

namespace posix = update::platform::posix;
using detail::Trigger;

namespace {

// One trigger for each Op, indexed by its value. The replacement calls below capture nothing, so
// the state they share lives at namespace scope.
Trigger triggers[operationCount];
bool oneByteWrites = false;
bool readOnlyRefused = false;
// The table as it stood before the replacements, which pass calls on through this copy; going
// through posix::systemCalls() would lead them back into themselves.
posix::SystemCalls live{};

Trigger& trigger(Op op) { return triggers[static_cast<int>(op)]; }

int errorOf(Why why) {
    switch (why) {
        case Why::Full: return ENOSPC;
        case Why::Quota: return EDQUOT;
        case Why::Io: return EIO;
        case Why::Denied: return EACCES;
        case Why::NoLinks: return EPERM;
        case Why::BadRequest: return EOPNOTSUPP;
        case Why::OtherVolume: return EXDEV;
        case Why::TooManyLinks: return EMLINK;
    }
    // Reached only by a value outside the enumerators.
    return EIO;
}

// True (errno set) when this call of op is planned to fail.
bool fails(Op op) {
    Trigger& t = trigger(op);
    if (!t.fire()) return false;
    errno = errorOf(t.why);
    return true;
}

// Tested before the Create trigger is asked, so an open that cannot make a file never reaches that
// trigger.
bool mayCreate(int flags) { return (flags & O_CREAT) != 0; }

// An open for writing of an existing read-only regular file, refused as the
// system refuses it to an unprivileged user.
bool refusedForWriting(int dirFd, const char* path, int flags) {
    // O_EXCL is let through: with O_CREAT, the system itself refuses an existing name.
    if (!readOnlyRefused || (flags & O_ACCMODE) == O_RDONLY || (flags & O_EXCL)) return false;
    struct stat status {};
    // Looked up through live, so this check never meets the Status trigger. A link is judged as
    // itself and passes on to the real open. Mode 0444 has no bit of 0222 and is refused; 0600
    // leaves 0200 and passes.
    if (live.fstatat(dirFd, path, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode) ||
        (status.st_mode & 0222) != 0)
        return false;
    errno = EACCES;
    return true;
}

}  // namespace

Faults::Faults() {
    for (Trigger& t : triggers) t = Trigger{};
    oneByteWrites = readOnlyRefused = false;
    posix::SystemCalls& calls = posix::systemCalls();
    // Must come before the first replacement. A second Faults made while one is alive would copy
    // the replacements here, and they would call themselves without end.
    live = calls;
    calls.open = [](const char* path, int flags, mode_t mode) {
        if (mayCreate(flags) && fails(Op::Create)) return -1;
        if (refusedForWriting(AT_FDCWD, path, flags)) return -1;
        return live.open(path, flags, mode);
    };
    calls.openat = [](int dirFd, const char* path, int flags, mode_t mode) {
        if (mayCreate(flags) && fails(Op::Create)) return -1;
        if (refusedForWriting(dirFd, path, flags)) return -1;
        return live.openat(dirFd, path, flags, mode);
    };
    calls.mkdirat = [](int dirFd, const char* path, mode_t mode) {
        if (fails(Op::Create)) return -1;
        return live.mkdirat(dirFd, path, mode);
    };
    calls.write = [](int fd, const void* buffer, std::size_t count) -> ssize_t {
        if (fails(Op::Write)) return -1;
        // A write of ten bytes reports 1, so the caller has to come back for the other nine;
        // counts of 0 and 1 go through unchanged.
        return live.write(fd, buffer, oneByteWrites && count > 1 ? 1 : count);
    };
    calls.fsync = [](int fd) {
        if (fails(Op::Flush)) return -1;
        return live.fsync(fd);
    };
    // Shares the Flush trigger with fsync, so a planned failure falls on whichever is called.
    calls.linuxSyncfs = [](int fd) {
        if (fails(Op::Flush)) return -1;
        return live.linuxSyncfs(fd);
    };
    calls.linuxRenameat2 = [](int fromDir, const char* from, int toDir, const char* to,
                              unsigned flags) {
        if (fails(Op::Rename)) return -1;
        return live.linuxRenameat2(fromDir, from, toDir, to, flags);
    };
    calls.linkat = [](int fromDir, const char* from, int toDir, const char* to, int flags) {
        if (fails(Op::Link)) return -1;
        return live.linkat(fromDir, from, toDir, to, flags);
    };
    calls.close = [](int fd) {
        if (trigger(Op::Close).fire()) {
            live.close(fd);  // released all the same, as Linux does
            // Set after the real close, which could overwrite errno.
            errno = errorOf(trigger(Op::Close).why);
            return -1;
        }
        return live.close(fd);
    };
    calls.fstatat = [](int dirFd, const char* path, struct stat* status, int flags) {
        // Only lookups not relative to a directory descriptor can fail; those below a held
        // directory pass.
        if (dirFd == AT_FDCWD && fails(Op::Status)) return -1;
        return live.fstatat(dirFd, path, status, flags);
    };
}

Faults::~Faults() {
    posix::resetSystemCalls();
    for (Trigger& t : triggers) t = Trigger{};
    oneByteWrites = readOnlyRefused = false;
}

void Faults::failNext(Op op, Why why, int skip, int spelling) {
    // Replaces the whole trigger, so an earlier plan and its call count are dropped.
    trigger(op) = Trigger{.failAt = skip, .why = why, .spelling = spelling};
}

void Faults::failEvery(Op op, Why why) { trigger(op) = Trigger{.every = true, .why = why}; }

int Faults::calls(Op op) { return trigger(op).calls; }

int Faults::spellings(Why) { return 1; }

// The symbolic errno name, such as "ENOSPC" for Why::Full.
std::string Faults::spelled(Why why, int) { return ::strerrorname_np(errorOf(why)); }

void Faults::shortWrites() { oneByteWrites = true; }

void Faults::refuseWritingReadOnly() { readOnlyRefused = true; }

}  // namespace kelvaris::testing::faults
