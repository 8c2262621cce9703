// The POSIX layer's private seam: every system call it makes goes through one
// table, so tests can make any call fail on demand (with ENOSPC, EIO, ...).
// The live table starts out pointing at the real calls; resetSystemCalls()
// restores them.
//
// The files of posix/ use only what POSIX defines and every POSIX system
// has. What a system adds beyond it (Linux: openat2, statx, renameat2,
// syncfs, sync_file_range, FICLONE, getrandom) is reached only through the
// functions at the end of this header, which posix/linux.cpp implements on
// Linux and posix/other.cpp, with plain POSIX calls, everywhere else; the
// table members named linux... are filled on Linux only and stay empty
// elsewhere.
//
// Calls made directly, not through the table, and why:
//   - _exit, getenv, getuid, sysconf, sigemptyset: they cannot fail in a way
//     the layer would report (or are no call to the system at all);
//   - syscall: only inside the openat2 entry of the table, which it is;
//   - raise: only in the SIGBUS handler of mapping.cpp, ending the process
//     with the signal it would have ended with had the handler not been
//     there.
#pragma once

#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "platform/platform.hpp"

struct open_how;
struct statfs;
struct statx;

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
    // The offsets are off64_t, which is std::int64_t wherever Linux has it.
    int (*linuxSyncFileRange)(int fd, std::int64_t offset, std::int64_t count, unsigned flags);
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
    // The type of the file system holding fd (flushesVolume).
    int (*linuxFstatfs)(int fd, struct statfs* status);
    // Listing a directory (a stream made from a descriptor of its own).
    DIR* (*fdopendir)(int fd);
    dirent* (*readdir)(DIR* stream);
    int (*closedir)(DIR* stream);
    int (*fstatvfs)(int fd, struct statvfs* status);
    off_t (*lseek)(int fd, off_t offset, int whence);
    int (*renameat)(int fromDir, const char* from, int toDir, const char* to);
    // ioctl(FICLONE): target shares the blocks of source.
    int (*linuxFiclone)(int targetFd, int sourceFd);
    // Starting and waiting for a program.
    ssize_t (*pread)(int fd, void* buffer, std::size_t count, off_t offset);
    int (*pipe2)(int ends[2], int flags);
    pid_t (*fork)();
    int (*fchdir)(int fd);
    int (*fexecve)(int fd, char* const arguments[], char* const environment[]);
    pid_t (*waitpid)(pid_t child, int* status, int options);
    int (*sigaction)(int signal, const struct sigaction* action, struct sigaction* previous);
    int (*isatty)(int fd);
    int (*getpwuid_r)(uid_t user, passwd* entry, char* buffer, std::size_t size,
                      passwd** found);
    // Mapped files (Mapping). posix_fallocate answers the error number
    // instead of setting errno.
    int (*ftruncate)(int fd, off_t size);
    int (*posixFallocate)(int fd, off_t offset, off_t size);
    void* (*mmap)(void* address, std::size_t size, int protection, int flags, int fd,
                  off_t offset);
    int (*munmap)(void* address, std::size_t size);
    // posix_madvise: a hint that may do nothing (glibc ignores its
    // DONTNEED), so Linux drops pages with madvise.
    int (*posixMadvise)(void* address, std::size_t size, int advice);
    int (*linuxMadvise)(void* address, std::size_t size, int advice);
    // The limits of the process (the number of open descriptors).
    int (*getrlimit)(int resource, struct rlimit* limit);
    // The kernel's random source (drawRandom).
    ssize_t (*linuxGetrandom)(void* buffer, std::size_t size, unsigned flags);
    // The target of a link (the running program's own name on Linux).
    ssize_t (*readlink)(const char* path, char* buffer, std::size_t size);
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
// Exhausted: the process or the system has no descriptor left.
enum class Failure { Missing, Exists, Link, NotDirectory, Full, Exhausted, Other };
Failure failure(int error) noexcept;

// Throws "disk_space" when the last call failed for lack of room, else
// `code`, unless ok. Every call that writes reports through it.
void check(bool ok, Code code);
// "disk_space" for a full file system, else the std::filesystem error for
// the current errno.
[[noreturn]] void raiseWritten(const char* what, const fs::path& path);

// The kind of st_mode.
Kind kindOf(const struct stat& status) noexcept;
// The kind of name in dirFd (AT_FDCWD for a path), not following a link; a
// regular file's size is stored in *size when one is given.
Kind kindAt(int dirFd, const char* name, std::uint64_t* size = nullptr) noexcept;

// Permission bits for an access kind.
mode_t fileMode(Access access) noexcept;
mode_t directoryMode(Access access) noexcept;

// The native text of a path for a system call ("local_windows_path").
std::string nativeText(const fs::path& path);

// Closes a descriptor through the seam, ignoring the answer.
void closeQuietly(int fd) noexcept;

// Owns one descriptor that the layer holds for a while (a level of a walk, a
// file being opened): it is closed through the seam when the object ends,
// whatever ends the scope. Directory and File own theirs for good.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) noexcept : fd_(fd) {}
    ~Descriptor() { closeQuietly(fd_); }
    Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            closeQuietly(fd_);
            fd_ = other.release();
        }
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    // Hands the descriptor over; this object no longer closes it.
    int release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

// A std::filesystem error for the current errno, for the few failures that
// are not turned into codes.
[[noreturn]] void raise(const char* what, const fs::path& path);

// ---------------------------------------------------------------------------
// What the system offers beyond POSIX: posix/linux.cpp on Linux,
// posix/other.cpp (plain POSIX) elsewhere. Each goes through the table.

// Enters the system's own calls into the live table (nothing elsewhere).
void addSystemCalls(SystemCalls& calls) noexcept;

// Where a chain opened in one call may lead: anywhere (an absolute path), or
// only below the directory it starts from.
enum class Reach { Anywhere, Beneath };
// Opens the directory chain `path` (relative to dirFd, or absolute with
// AT_FDCWD) in one call that refuses a link at every level and, with
// Reach::Beneath, anything outside dirFd. -1 where the system has no such
// call or the call fails: the caller then walks level by level, which names
// the fault.
int openChain(int dirFd, const char* path, Reach reach) noexcept;

// True when the directory open at fd is the root of a mount; false when it
// is not or the system cannot tell (the device comparison then stands alone).
bool mountRoot(int fd) noexcept;

// Renames from (in fromDir) to `to` (in toDir) unless `to` exists (-1 with
// EEXIST). On Linux one atomic call; elsewhere a check and then a rename, so
// a name made by another process between the two is replaced.
int renameNoReplace(int fromDir, const char* from, int toDir, const char* to) noexcept;
// True where two existing names can be exchanged atomically
// (renameExchange), so a replaced file survives under the other name until
// the replacement is durable. Elsewhere a rename replaces the old file at
// once and a failed flush cannot be undone.
bool exchangesNames() noexcept;
int renameExchange(int fromDir, const char* from, int toDir, const char* to) noexcept;

// True where the file system holding fd is known to be flushed through it in
// one call that writes out every file written on it and whose error report
// covers them all (flushVolume). On Linux a few types are known to do so
// (ext2/3/4, XFS, Btrfs, F2FS, tmpfs); every other type answers false, also
// where the type cannot be read: a FUSE file system's syncfs returns 0
// having sent nothing to the program behind it, so a file flushed only so
// may be lost whole. Elsewhere always false.
bool flushesVolume(int fd) noexcept;
int flushVolume(int fd) noexcept;

// Starts writing out what was written to fd so far, without waiting; a
// hint, nothing where the system has no such call.
void startWriteback(int fd) noexcept;

// Drops the pages of a mapping from the process's resident memory; a
// shared file mapping keeps its bytes in the file. A hint where the system
// has no call that is sure to drop them.
void dropPages(void* address, std::size_t size) noexcept;

// Makes the (empty) file at targetFd share the blocks of sourceFd; false,
// and nothing changed, where the file system or the system cannot.
bool cloneBlocks(int targetFd, int sourceFd) noexcept;

// How many descriptors numbered below `below` are open. Linux lists them
// (/proc/self/fd, through a descriptor of its own that is not counted);
// elsewhere, and where the list cannot be read, probeDescriptors. With no
// descriptor left to read the list, all of them.
std::size_t openDescriptors(std::size_t below) noexcept;
// The same by asking after each number in turn, the way every POSIX system
// has: up to the first probedDescriptors numbers, those above taken as
// free (a limit that high leaves room for any operation's workers).
inline constexpr std::size_t probedDescriptors = 1 << 16;
std::size_t probeDescriptors(std::size_t below) noexcept;

// Fills bytes from the system's own random call (Linux: getrandom, which
// waits only until the kernel's pool was first seeded at boot); false where
// there is none or it failed, and randomBytes then reads /dev/urandom, which
// every POSIX system this library serves provides.
bool drawRandom(std::span<std::uint8_t> bytes) noexcept;

// The running program's own file (Linux: the link /proc/self/exe); none
// where the system cannot tell.
std::optional<std::string> ownProgramPath();

}  // namespace posix
}  // namespace kelvaris::update::platform
