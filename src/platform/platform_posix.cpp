// POSIX platform layer: the system-call seam, path forms and entry checks.
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <system_error>

#include "internal.hpp"
#include "platform/posix_detail.hpp"

namespace kelvaris::update::platform {

using detail::fail;
using detail::require;
using posix::retry;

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
        .openat2 = callOpenat2,
        .close = ::close,
        .read = ::read,
        .write = ::write,
        .fsync = ::fsync,
        .syncfs = ::syncfs,
        .syncFileRange = callSyncFileRange,
        .fstat = ::fstat,
        .lstat = ::lstat,
        .fstatat = ::fstatat,
        .fchmod = ::fchmod,
        .fcntl = callFcntl,
        .flock = ::flock,
        .mkdir = ::mkdir,
        .rename = ::rename,
        .renameat2 = ::renameat2,
        .unlink = ::unlink,
        .unlinkat = ::unlinkat,
    };
}

SystemCalls& table() {
    static SystemCalls calls = liveCalls();
    return calls;
}

// The empty path and the implementation-defined "//name" form are refused;
// three or more leading slashes are an ordinary absolute path.
void requireLocal(const std::string& text) {
    require(!text.empty(), "local_windows_path");
    bool twoSlashes = text.size() >= 2 && text[0] == '/' && text[1] == '/' &&
                      (text.size() == 2 || text[2] != '/');
    require(!twoSlashes, "local_windows_path");
}

fs::path absoluteStep(const fs::path& path) {
    if (path.is_absolute()) return path;
    return fs::current_path() / path;
}

fs::path localAbsolute(const fs::path& path) {
    requireLocal(path.native());
    fs::path absolute = absoluteStep(path);
    requireLocal(absolute.native());
    return absolute;
}

}  // namespace

SystemCalls& systemCalls() { return table(); }
void resetSystemCalls() { table() = liveCalls(); }

namespace posix {

std::string nativeText(const fs::path& path) { return nativePath(path).native(); }

void closeQuietly(int fd) noexcept {
    if (fd >= 0) table().close(fd);
}

}  // namespace posix

fs::path normalAbsolute(const fs::path& path) {
    fs::path normal = localAbsolute(path).lexically_normal();
    requireLocal(normal.native());
    return normal;
}

fs::path nativePath(const fs::path& path) { return localAbsolute(path); }

bool present(const fs::path& path) {
    std::string native = posix::nativeText(path);
    struct stat status {};
    if (table().lstat(native.c_str(), &status) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    fail("filesystem_status");
}

void noLink(const fs::path& path) {
    std::string native = posix::nativeText(path);
    struct stat status {};
    if (table().lstat(native.c_str(), &status) != 0 || S_ISLNK(status.st_mode))
        fail("reparse_point");
}

Probe probe(const fs::path& path) {
    std::string native = posix::nativeText(path);
    struct stat status {};
    if (table().lstat(native.c_str(), &status) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return {Kind::Missing, 0};
        return {Kind::Missing, errno};
    }
    if (S_ISREG(status.st_mode)) return {Kind::Regular, 0};
    if (S_ISDIR(status.st_mode)) return {Kind::Directory, 0};
    if (S_ISLNK(status.st_mode)) return {Kind::Link, 0};
    return {Kind::Other, 0};
}

namespace {

// One level of a directory chain, looked at with a single lstat: a failure
// other than "missing" is "filesystem_status", a missing level (also one gone
// after it was made) or a link "reparse_point", anything else but a directory
// "not_directory".
void realDirectory(const Probe& level) {
    require(level.error == 0, "filesystem_status");
    require(level.kind != Kind::Missing && level.kind != Kind::Link, "reparse_point");
    require(level.kind == Kind::Directory, "not_directory");
}

// One walk by the kernel that refuses a link at every level and demands a
// directory at the end. Any failure (also a kernel without openat2) leaves
// the answer to the level-by-level walk, which names the fault.
bool wholeChainIsReal(const fs::path& normal) {
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    const int fd =
        retry([&] { return table().openat2(AT_FDCWD, normal.c_str(), &how, sizeof how); });
    if (fd < 0) return false;
    posix::closeQuietly(fd);
    return true;
}

}  // namespace

void directory(const fs::path& path, bool create) {
    fs::path normal = normalAbsolute(path);
    if (wholeChainIsReal(normal)) return;
    fs::path cursor = normal.root_path();
    require(!cursor.empty(), "directory_root");
    const Probe root = probe(cursor);
    require(root.kind != Kind::Missing || root.error != 0, "directory_root");
    realDirectory(root);
    for (const fs::path& element : normal.relative_path()) {
        if (element.empty()) continue;  // the trailing separator
        cursor /= element;
        Probe level = probe(cursor);
        if (level.kind == Kind::Missing && level.error == 0) {
            require(create, "directory_missing");
            // A name made meanwhile (by another thread making the same
            // chain) is judged like one that was there.
            makeDirectory(cursor);
            level = probe(cursor);
        }
        realDirectory(level);
    }
}

bool makeDirectory(const fs::path& path) {
    std::string native = posix::nativeText(path);
    auto raise = [&path](const char* what) {
        throw fs::filesystem_error(what, path, std::error_code(errno, std::system_category()));
    };
    if (retry([&] { return table().mkdir(native.c_str(), 0700); }) != 0) {
        if (errno == EEXIST) return false;
        raise("mkdir");
    }
    // The umask may have removed bits: set exactly 0700 on what was created.
    int fd = retry([&] {
        return table().open(native.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    });
    if (fd < 0) raise("open");
    int changed = table().fchmod(fd, 0700);
    int error = errno;
    posix::closeQuietly(fd);
    errno = error;
    if (changed != 0) raise("fchmod");
    return true;
}

void removeFile(const fs::path& path) noexcept {
    try {
        std::string native = posix::nativeText(path);
        table().unlink(native.c_str());
    } catch (...) {
    }
}

}  // namespace kelvaris::update::platform
