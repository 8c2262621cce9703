// The POSIX layer's private seam: every system call it makes goes through one
// table, so tests can make any call fail on demand (with ENOSPC, EIO, ...).
// The live table starts out pointing at the real calls; resetSystemCalls()
// restores them. Linux-only calls (openat2, syncfs, sync_file_range,
// renameat2) are named as such.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <string>

#include "platform/platform.hpp"

struct open_how;

namespace kelvaris::update::platform {

// Makes Directory and File objects from descriptors; the layer's own door
// into their private constructors.
class DirectoryAccess {
public:
    static Directory directory(int fd, fs::path path) { return Directory(fd, std::move(path)); }
    static File file(int fd) { return File(fd); }
};

namespace posix {

struct SystemCalls {
    int (*open)(const char* path, int flags, mode_t mode);
    int (*openat)(int dirFd, const char* path, int flags, mode_t mode);
    int (*linuxOpenat2)(int dirFd, const char* path, open_how* how, std::size_t size);
    int (*close)(int fd);
    ssize_t (*read)(int fd, void* buffer, std::size_t count);
    ssize_t (*write)(int fd, const void* buffer, std::size_t count);
    int (*fsync)(int fd);
    int (*linuxSyncfs)(int fd);
    int (*linuxSyncFileRange)(int fd, off64_t offset, off64_t count, unsigned flags);
    int (*fstat)(int fd, struct stat* status);
    int (*fstatat)(int dirFd, const char* path, struct stat* status, int flags);
    int (*fchmod)(int fd, mode_t mode);
    int (*fcntl)(int fd, int command, long argument);
    int (*flock)(int fd, int operation);
    int (*mkdirat)(int dirFd, const char* path, mode_t mode);
    int (*linuxRenameat2)(int fromDir, const char* from, int toDir, const char* to,
                          unsigned flags);
    int (*unlinkat)(int dirFd, const char* path, int flags);
    int (*linkat)(int fromDir, const char* from, int toDir, const char* to, int flags);
    int (*linuxStatx)(int dirFd, const char* path, int flags, unsigned mask,
                      struct statx* status);
};
SystemCalls& systemCalls();
void resetSystemCalls();

// Repeats a call that failed with EINTR: the one place that does. Never used
// for close (the descriptor is gone after an interrupted close on Linux) nor
// for fsync (a failed flush is reported, never retried).
template <typename Call>
auto retry(Call call) {
    decltype(call()) answer;
    do {
        answer = call();
    } while (answer == -1 && errno == EINTR);
    return answer;
}

// What an error number means to this library: the one place that reads
// errno values.
// Full: the file system or the user's quota has no room left.
enum class Failure { Missing, Exists, Link, NotDirectory, Full, Other };
Failure failure(int error) noexcept;

// Throws "disk_space" when the last call failed for lack of room, else
// `code`, unless ok. Every call that writes reports through it.
void check(bool ok, Code code);
// "disk_space" for a full file system, else the std::filesystem error for
// the current errno.
[[noreturn]] void raiseWritten(const char* what, const fs::path& path);

// The kind of st_mode.
Kind kindOf(const struct stat& status) noexcept;
// The entry `name` directly in dirFd (AT_FDCWD for a path), never followed.
// The kind of name in dirFd, not following a link; a regular file's size is
// stored in *size when one is given.
Kind kindAt(int dirFd, const char* name, std::uint64_t* size = nullptr) noexcept;

// Permission bits for an access kind.
mode_t fileMode(Access access) noexcept;
mode_t directoryMode(Access access) noexcept;

// The native text of a path for a system call ("local_windows_path").
std::string nativeText(const fs::path& path);

// Closes a descriptor through the seam, ignoring the answer.
void closeQuietly(int fd) noexcept;

// A std::filesystem error for the current errno, for the few failures that
// are not turned into codes.
[[noreturn]] void raise(const char* what, const fs::path& path);

}  // namespace posix
}  // namespace kelvaris::update::platform
