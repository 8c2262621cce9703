// POSIX layer: the system-call table, error numbers, path forms and entries
// named by a path.
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <system_error>

#include "base/failure.hpp"
#include "platform/posix/system_calls.hpp"

namespace kelvaris::update::platform {

using detail::fail;
using detail::require;

namespace posix {
namespace {

int callOpen(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int callOpenat(int dirFd, const char* path, int flags, mode_t mode) {
    return ::openat(dirFd, path, flags, mode);
}
int callOpenat2(int dirFd, const char* path, open_how* how, std::size_t size) {
    return static_cast<int>(::syscall(SYS_openat2, dirFd, path, how, size));
}
int callFcntl(int fd, int command, long argument) { return ::fcntl(fd, command, argument); }
int callSyncFileRange(int fd, off64_t offset, off64_t count, unsigned flags) {
    return ::sync_file_range(fd, offset, count, flags);
}

SystemCalls liveCalls() {
    return SystemCalls{
        .open = callOpen,
        .openat = callOpenat,
        .linuxOpenat2 = callOpenat2,
        .close = ::close,
        .read = ::read,
        .write = ::write,
        .fsync = ::fsync,
        .linuxSyncfs = ::syncfs,
        .linuxSyncFileRange = callSyncFileRange,
        .fstat = ::fstat,
        .fstatat = ::fstatat,
        .fchmod = ::fchmod,
        .fcntl = callFcntl,
        .flock = ::flock,
        .mkdirat = ::mkdirat,
        .linuxRenameat2 = ::renameat2,
        .unlinkat = ::unlinkat,
        .linkat = ::linkat,
        .linuxStatx = ::statx,
    };
}

SystemCalls& table() {
    static SystemCalls calls = liveCalls();
    return calls;
}

}  // namespace

SystemCalls& systemCalls() { return table(); }
void resetSystemCalls() { table() = liveCalls(); }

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
        default:
            return Failure::Other;
    }
}

Kind kindOf(const struct stat& status) noexcept {
    if (S_ISREG(status.st_mode)) return Kind::Regular;
    if (S_ISDIR(status.st_mode)) return Kind::Directory;
    if (S_ISLNK(status.st_mode)) return Kind::Link;
    return Kind::Other;
}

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
    return 0600;
}

mode_t directoryMode(Access access) noexcept { return access == Access::Private ? 0700 : 0755; }

void closeQuietly(int fd) noexcept {
    if (fd >= 0) table().close(fd);
}

[[noreturn]] void raise(const char* what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::error_code(errno, std::system_category()));
}

void check(bool ok, Code code) {
    if (ok) return;
    require(failure(errno) != Failure::Full, "disk_space");
    fail(code);
}

[[noreturn]] void raiseWritten(const char* what, const fs::path& path) {
    require(failure(errno) != Failure::Full, "disk_space");
    raise(what, path);
}

std::string nativeText(const fs::path& path) { return nativePath(path).native(); }

}  // namespace posix

namespace {

// The empty path and the implementation-defined "//name" form are refused;
// three or more leading slashes are an ordinary absolute path.
void requireLocal(const std::string& text) {
    require(!text.empty(), "local_windows_path");
    bool twoSlashes = text.size() >= 2 && text[0] == '/' && text[1] == '/' &&
                      (text.size() == 2 || text[2] != '/');
    require(!twoSlashes, "local_windows_path");
}

fs::path localAbsolute(const fs::path& path) {
    requireLocal(path.native());
    fs::path absolute = path.is_absolute() ? path : fs::current_path() / path;
    requireLocal(absolute.native());
    return absolute;
}

}  // namespace

fs::path normalAbsolute(const fs::path& path) {
    fs::path normal = localAbsolute(path).lexically_normal();
    requireLocal(normal.native());
    return normal;
}

fs::path nativePath(const fs::path& path) { return localAbsolute(path); }

Kind probe(const fs::path& path) {
    const std::string native = posix::nativeText(path);
    return posix::kindAt(AT_FDCWD, native.c_str());
}

}  // namespace kelvaris::update::platform
