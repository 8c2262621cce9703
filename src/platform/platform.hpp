// The platform layer: the only code that talks to the operating system.
//
// The store, the fetch and the programs reach files, directories and
// processes only through this interface. This header is the POSIX layer's;
// a Windows layer sits beside platform_posix.cpp with the same results.
// Failures are Error codes; errno becomes a code only inside this folder.
#pragma once

#include <kelvaris/update.hpp>

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct open_how;

namespace kelvaris::update::platform {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// System-call seam. Every system call the layer makes goes through this table,
// so tests can make any of them fail on demand (with ENOSPC, EIO, ...). The
// live table starts out pointing at the real calls; resetSystemCalls() restores
// them.
struct SystemCalls {
    int (*open)(const char* path, int flags, mode_t mode);
    int (*openat)(int dirFd, const char* path, int flags, mode_t mode);
    int (*openat2)(int dirFd, const char* path, open_how* how, std::size_t size);
    int (*close)(int fd);
    ssize_t (*read)(int fd, void* buffer, std::size_t count);
    ssize_t (*write)(int fd, const void* buffer, std::size_t count);
    int (*fsync)(int fd);
    int (*syncfs)(int fd);
    int (*syncFileRange)(int fd, off64_t offset, off64_t count, unsigned flags);
    int (*fstat)(int fd, struct stat* status);
    int (*lstat)(const char* path, struct stat* status);
    int (*fstatat)(int dirFd, const char* path, struct stat* status, int flags);
    int (*fchmod)(int fd, mode_t mode);
    int (*fcntl)(int fd, int command, long argument);
    int (*flock)(int fd, int operation);
    int (*mkdir)(const char* path, mode_t mode);
    int (*rename)(const char* from, const char* to);
    int (*renameat2)(int fromDir, const char* from, int toDir, const char* to, unsigned flags);
    int (*unlink)(const char* path);
    int (*unlinkat)(int dirFd, const char* path, int flags);
};
SystemCalls& systemCalls();
void resetSystemCalls();

// ---------------------------------------------------------------------------
// Path forms. Both fail "local_windows_path" for the empty path and for a
// path that begins with exactly two slashes (the form POSIX leaves to the
// implementation, the counterpart of a network path).

// Absolute (joined to the current directory), lexically normalised,
// '/'-separated; a trailing separator stays.
fs::path normalAbsolute(const fs::path& path);
// The form handed to every system call: the absolute path, not normalised.
fs::path nativePath(const fs::path& path);

// ---------------------------------------------------------------------------
// Entries. Links are never followed.

// True when an entry of any kind (a dangling link included) exists; a missing
// entry or a missing parent answer false; any other failure is
// "filesystem_status".
bool present(const fs::path& path);
// Fails "reparse_point" when the entry is a symbolic link or cannot be read.
void noLink(const fs::path& path);
// Checks, and with create makes (mode 0700), every directory from "/" down to
// path, one level at a time, refusing links at every level. Codes:
// "directory_root", "reparse_point", "not_directory", "directory_missing".
void directory(const fs::path& path, bool create);

// What lstat reports, without following a link. error is 0 or the errno of a
// failure other than "missing" (ENOENT, ENOTDIR).
enum class Kind { Missing, Regular, Directory, Link, Other };
struct Probe {
    Kind kind = Kind::Missing;
    int error = 0;
};
Probe probe(const fs::path& path);

// Makes one directory with mode 0700 whatever the umask. Answers false when
// the name already exists; any other failure throws
// std::filesystem::filesystem_error.
bool makeDirectory(const fs::path& path);

// Removes a directory tree without ever following a link: every level is
// opened with O_NOFOLLOW|O_DIRECTORY relative to its parent's descriptor and
// entries are removed with unlinkat. The whole tree is checked for links
// first; a link anywhere (also one planted after the check) stops the removal.
// Answers whether the tree is gone; never throws.
bool removeTree(const fs::path& path) noexcept;

// Removes one file, ignoring every failure.
void removeFile(const fs::path& path) noexcept;

// ---------------------------------------------------------------------------
// Files.

// Owns one descriptor. Opened with O_NOFOLLOW|O_CLOEXEC (and O_NONBLOCK until
// the type check, so a FIFO or a device never blocks the open); must be a
// regular file, else "not_regular_file". Any refused open is
// "file_open_or_lock".
//   Read: O_RDONLY.
//   New:  O_RDWR|O_CREAT|O_EXCL, created with `permissions` whatever the umask.
//   Lock: O_RDWR|O_CREAT and a non-blocking exclusive lock for the life of the
//         File; a second opener, in this process or another, fails at once.
class File {
public:
    enum class Mode : std::int32_t { Read = 0, New = 1, Lock = 2 };

    File(const fs::path& path, Mode mode, mode_t permissions = 0644);
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;

    // Bytes read, 0 at end of file; "file_read".
    std::size_t read(std::uint8_t* buffer, std::size_t count);
    // All bytes or "file_write".
    void write(std::span<const std::uint8_t> bytes);
    void write(std::string_view bytes);
    // fsync; "file_flush". A failed flush is never retried.
    void flush();
    // Starts writing the file's data to disk without waiting for it, so that
    // a later flush (of the file or of its tree) finds it written. Only a
    // hint: a failed write-back is reported by that flush.
    void startWriteback() noexcept;
    // Closes now and reports a failed close ("file_close"); the descriptor is
    // released either way. The destructor closes quietly.
    void close();

private:
    int fd_ = -1;
};

// fsync of a directory, so that the entries made in it reach the disk;
// "file_flush".
void flushDirectory(const fs::path& directory);

// Makes a whole tree of new files durable in one step. Opened on a directory
// before anything under it is written; flush() then puts every byte and every
// directory entry written on that file system since the open on stable
// storage, and reports a failed write-back of any of them ("file_flush"). On
// Linux this is one syncfs of the directory's file system, in place of one
// fsync per file; a failed flush is never retried.
class TreeFlush {
public:
    explicit TreeFlush(const fs::path& directory);
    ~TreeFlush();
    TreeFlush(const TreeFlush&) = delete;
    TreeFlush& operator=(const TreeFlush&) = delete;

    void flush();

private:
    int fd_ = -1;
};

// Whole file, at most limit bytes ("file_limit" above it).
std::string readSmall(const fs::path& path, std::uint64_t limit);
// Creates a new file (never overwrites) and writes everything; answers it
// open and not flushed, for a caller that flushes it later.
File createWith(const fs::path& path, std::string_view bytes, mode_t permissions = 0644);
// createWith, then the file is flushed.
void writeNew(const fs::path& path, std::string_view bytes, mode_t permissions = 0644);
// Renames from onto to, then flushes to's parent directory. Without replace
// an existing target fails "publish_target_exists" atomically; with replace
// only a regular file is replaced. A link at to is "reparse_point"; a failed
// rename or directory flush is "publish_failed". A failed directory flush
// undoes the rename first, so on every failure from and to name what they
// named before (a replaced file is restored, not lost).
void publish(const fs::path& from, const fs::path& to, bool replace);

// ---------------------------------------------------------------------------
// Processes and the user's folders.

// Runs executable with argv holding only its path, in workingDirectory, with
// the environment inherited and no descriptor inherited, and waits for it.
// Answers 0 when it exited 0, else 1 (a signal included). "launch_create",
// "launch_wait".
int runAndWait(const fs::path& executable, const fs::path& workingDirectory);

// The user's local application-data folder as the system gives it:
// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share (HOME
// from the environment, else the password database); nullopt when there is no
// home at all. Not checked further here: the caller refuses relative paths and
// "/".
std::optional<fs::path> localDataFolder();

}  // namespace kelvaris::update::platform
