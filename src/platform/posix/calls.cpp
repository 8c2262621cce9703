// POSIX layer: the system-call table and error numbers.
//
// POSIX only: this file uses only what POSIX defines (see system_calls.hpp);
// the calls a system adds are entered into the table by posix/linux.cpp.
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "base/diagnostics.hpp"
#include "base/failure.hpp"
#include "platform/posix/system_calls.hpp"

namespace kelvaris::update::platform {

using detail::fail;
using detail::require;

namespace posix {
namespace {

// Holds one process-wide table of function pointers through which the layer reaches the system,
// and turns errno values, stat results and access classes into the layer's own types. The table is
// built by liveCalls on first use and handed out by reference, so all users share one copy. The
// error helpers read errno, so they must run before another call can overwrite it. open, openat
// and fcntl are variadic in C and go through wrappers with fixed parameters to fit plain function
// pointers.
int callOpen(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int callOpenat(int dirFd, const char* path, int flags, mode_t mode) {
    return ::openat(dirFd, path, flags, mode);
}
int callFcntl(int fd, int command, long argument) { return ::fcntl(fd, command, argument); }
int callGetrlimit(int resource, struct rlimit* limit) { return ::getrlimit(resource, limit); }
ssize_t callReadlink(const char* path, char* buffer, std::size_t size) {
    return ::readlink(path, buffer, size);
}

// The calls every POSIX system has; the linux... members are filled by
// addSystemCalls on Linux and stay empty elsewhere.
SystemCalls liveCalls() {
    SystemCalls calls{
        .open = callOpen,
        .openat = callOpenat,
        .linuxOpenat2 = nullptr,
        .close = ::close,
        .read = ::read,
        .write = ::write,
        .fsync = ::fsync,
        .linuxSyncfs = nullptr,
        .linuxSyncFileRange = nullptr,
        .fstat = ::fstat,
        .fstatat = ::fstatat,
        .fchmod = ::fchmod,
        .fcntl = callFcntl,
        .flock = ::flock,
        .mkdirat = ::mkdirat,
        .linuxRenameat2 = nullptr,
        .unlinkat = ::unlinkat,
        .linkat = ::linkat,
        .linuxStatx = nullptr,
        .linuxFstatfs = nullptr,
        .fdopendir = ::fdopendir,
        .readdir = ::readdir,
        .closedir = ::closedir,
        .fstatvfs = ::fstatvfs,
        .lseek = ::lseek,
        .renameat = ::renameat,
        .linuxFiclone = nullptr,
        .pread = ::pread,
        .pipe2 = ::pipe2,
        .fork = ::fork,
        .fchdir = ::fchdir,
        .fexecve = ::fexecve,
        .waitpid = ::waitpid,
        .sigaction = ::sigaction,
        .isatty = ::isatty,
        .getpwuid_r = ::getpwuid_r,
        .ftruncate = ::ftruncate,
        .posixFallocate = ::posix_fallocate,
        .mmap = ::mmap,
        .munmap = ::munmap,
        .posixMadvise = ::posix_madvise,
        .linuxMadvise = nullptr,
        .getrlimit = callGetrlimit,
        .linuxGetrandom = nullptr,
        .readlink = callReadlink,
    };
    // Has to follow the initialiser, which sets the linux... members to null.
    addSystemCalls(calls);
    return calls;
}

// A function-local static is built on the first call, so use during static initialisation
// elsewhere still finds a filled table.
SystemCalls& table() {
    static SystemCalls calls = liveCalls();
    return calls;
}

}  // namespace

SystemCalls& systemCalls() { return table(); }
// Assigns into the same object, so references obtained earlier see the restored entries. No lock
// guards this against calls running in other threads.
void resetSystemCalls() { table() = liveCalls(); }

// POSIX lets a system report a directory that is not empty as either EEXIST or ENOTEMPTY, hence
// the shared answer. Linux can answer ENOTDIR for a link opened with O_DIRECTORY|O_NOFOLLOW, so
// openLevel asks kindAt what the name really is.
Failure failure(int error) noexcept {
    switch (error) {
        case ENOENT:
            return Failure::Missing;
        case EEXIST:
        case ENOTEMPTY:
            return Failure::Exists;
        case ELOOP:
            return Failure::Link;
        case ENOTDIR:
            return Failure::NotDirectory;
        case ENOSPC:
        case EDQUOT:
            return Failure::Full;
        case EMFILE:
        case ENFILE:
            return Failure::Exhausted;
        default:
            return Failure::Other;
    }
}

// Link can only come out when the status was taken without following links, as kindAt does.
Kind kindOf(const struct stat& status) noexcept {
    if (S_ISREG(status.st_mode)) return Kind::Regular;
    if (S_ISDIR(status.st_mode)) return Kind::Directory;
    if (S_ISLNK(status.st_mode)) return Kind::Link;
    return Kind::Other;
}

// Writes size for a regular file only and otherwise leaves it untouched, so the caller must set it
// beforehand, as walkBelow does with 0.
Kind kindAt(int dirFd, const char* name, std::uint64_t* size) noexcept {
    struct stat status {};
    if (table().fstatat(dirFd, name, &status, AT_SYMLINK_NOFOLLOW) == 0) {
        const Kind kind = kindOf(status);
        if (size && kind == Kind::Regular) *size = static_cast<std::uint64_t>(status.st_size);
        return kind;
    }
    const Failure why = failure(errno);
    // A parent that is not a directory holds nothing either.
    return why == Failure::Missing || why == Failure::NotDirectory ? Kind::Missing
                                                                   : Kind::Unknown;
}

mode_t fileMode(Access access) noexcept {
    switch (access) {
        case Access::Public:
            return 0444;
        case Access::Program:
            return 0555;
        case Access::Private:
            break;
    }
    // Private lands here, and so would a value outside the enum: the narrowest mode is the
    // fallback.
    return 0600;
}

mode_t directoryMode(Access access) noexcept { return access == Access::Private ? 0700 : 0755; }

void closeQuietly(int fd) noexcept {
    // A negative descriptor is ignored, so the result of a failed open can be passed straight in.
    if (fd >= 0) table().close(fd);
}

[[noreturn]] void raise(const char* what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::error_code(errno, std::system_category()));
}

void check(bool ok, Code code) {
    if (ok) return;
    // Saved because building and writing the diagnostic may change errno, which the tests below
    // depend on. ENOSPC then ends as "disk_space", EMFILE as a filesystem_error, and EIO as the
    // caller's code.
    const int error = errno;
    detail::diagnose(std::string(code.text()) + ": " + std::system_category().message(error));
    errno = error;
    require(failure(errno) != Failure::Full, "disk_space");
    // No descriptor left is the process's limit, not the file's fault: it
    // is reported as the system's own error.
    if (failure(errno) == Failure::Exhausted) raise(code.text(), fs::path());
    fail(code);
}

// Unlike check, keeps the system's error and the path for everything but a full disk.
[[noreturn]] void raiseWritten(const char* what, const fs::path& path) {
    require(failure(errno) != Failure::Full, "disk_space");
    raise(what, path);
}

std::string nativeText(const fs::path& path) { return nativePath(path).native(); }

std::size_t probeDescriptors(std::size_t below) noexcept {
    SystemCalls& calls = table();
    std::size_t open = 0;
    // Numbers from probedDescriptors upwards are not looked at, so the count can be lower than the
    // real one.
    const std::size_t asked = std::min(below, probedDescriptors);
    for (std::size_t fd = 0; fd < asked; ++fd)
        if (calls.fcntl(static_cast<int>(fd), F_GETFD, 0) != -1 || errno != EBADF) ++open;
    return open;
}

}  // namespace posix
}  // namespace kelvaris::update::platform
