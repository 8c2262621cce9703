// POSIX layer: the owning file handle.
//
// POSIX only: this file uses only what POSIX defines (see system_calls.hpp).
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <optional>
#include <utility>

#include "base/failure.hpp"
#include "platform/internal.hpp"
#include "platform/posix/system_calls.hpp"

namespace kelvaris::update::platform {

using detail::fail;
using detail::require;
using posix::Descriptor;
using posix::Failure;
using posix::retry;
using posix::SystemCalls;
using posix::systemCalls;

namespace {

int openFlags(File::Mode mode) {
    const int common = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    switch (mode) {
        case File::Mode::Read:
            return common | O_RDONLY;
        case File::Mode::New:
            // An exclusive create makes a regular file or fails, so it
            // cannot block on a FIFO or a device.
            return O_NOFOLLOW | O_CLOEXEC | O_RDWR | O_CREAT | O_EXCL;
        case File::Mode::Lock:
            return common | O_RDWR | O_CREAT;
        case File::Mode::Append:
            return common | O_RDWR;
    }
    fail("file_open_or_lock");
}

// A regular file, switched back to blocking reads and writes: O_NONBLOCK only
// kept the open of a FIFO or a device from blocking.
void settle(int fd) {
    SystemCalls& calls = systemCalls();
    struct stat status {};
    require(calls.fstat(fd, &status) == 0 && S_ISREG(status.st_mode), "not_regular_file");
    const int flags = retry([&] { return calls.fcntl(fd, F_GETFL, 0); });
    require(flags >= 0 && retry([&] { return calls.fcntl(fd, F_SETFL, flags & ~O_NONBLOCK); }) == 0,
            "file_open_or_lock");
}

// The lock is held on the name: once locked, the name must still refer to the
// very file that was locked, with a link left, or someone renamed or removed
// it in between and the lock guards nothing.
bool lockedName(int dirFd, const char* name, int fd) {
    SystemCalls& calls = systemCalls();
    struct stat held {};
    struct stat named {};
    return calls.fstat(fd, &held) == 0 && held.st_nlink >= 1 &&
           calls.fstatat(dirFd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// Opens name directly in dirFd (AT_FDCWD with a whole path) in mode.
int openIn(int dirFd, const char* name, File::Mode mode, Access access) {
    SystemCalls& calls = systemCalls();
    const mode_t permissions = posix::fileMode(access);
    Descriptor fd(retry([&] { return calls.openat(dirFd, name, openFlags(mode), permissions); }));
    if (!fd) {
        // O_NOFOLLOW refuses a link with ELOOP: the link itself is the entry
        // that was opened, and it is not a regular file.
        if (posix::failure(errno) == Failure::Link && mode != File::Mode::New)
            fail("not_regular_file");
        posix::check(false, "file_open_or_lock");
    }
    if (mode != File::Mode::New) settle(fd.get());
    // A new file gets exactly the requested permissions, whatever the umask.
    require(mode != File::Mode::New || calls.fchmod(fd.get(), permissions) == 0,
            "file_open_or_lock");
    // flock locks belong to the open file description, so a second open in
    // this process is refused just like one in another process.
    require(mode != File::Mode::Lock ||
                (retry([&] { return calls.flock(fd.get(), LOCK_EX | LOCK_NB); }) == 0 &&
                 lockedName(dirFd, name, fd.get())),
            "file_open_or_lock");
    return fd.release();
}

}  // namespace

File::File(const Directory& directory, std::string_view relative, Mode mode, Access access) {
    const std::string leaf(splitLast(relative).name);
    const std::optional<Directory> parent = fileLevels(directory, relative);
    handle_ = openIn(static_cast<int>((parent ? *parent : directory).handle()), leaf.c_str(), mode,
                     access);
}

File::File(const fs::path& path, Mode mode, Access access) {
    const std::string native = posix::nativeText(path);
    handle_ = openIn(AT_FDCWD, native.c_str(), mode, access);
}

File File::input(const fs::path& path) {
    const std::string native = posix::nativeText(path);
    Descriptor fd(retry([&] {
        return systemCalls().open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);
    }));
    require(static_cast<bool>(fd), "file_open_or_lock");
    settle(fd.get());
    return File(fd.release());
}

File::~File() { posix::closeQuietly(static_cast<int>(handle_)); }

File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, noHandle)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        posix::closeQuietly(static_cast<int>(handle_));
        handle_ = std::exchange(other.handle_, noHandle);
    }
    return *this;
}

std::size_t File::read(std::uint8_t* buffer, std::size_t count) {
    const int fd = static_cast<int>(handle_);
    const ssize_t got = retry([&] { return systemCalls().read(fd, buffer, count); });
    require(got >= 0, "file_read");
    return static_cast<std::size_t>(got);
}

void File::write(std::span<const std::uint8_t> bytes) {
    const int fd = static_cast<int>(handle_);
    while (!bytes.empty()) {
        const ssize_t put =
            retry([&] { return systemCalls().write(fd, bytes.data(), bytes.size()); });
        if (put == 0) errno = ENOSPC;  // a write that takes nothing has no room
        posix::check(put > 0, "file_write");
        bytes = bytes.subspan(static_cast<std::size_t>(put));
    }
}

void File::write(std::string_view bytes) {
    write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void File::flush() {
    posix::check(systemCalls().fsync(static_cast<int>(handle_)) == 0, "file_flush");
}

bool File::ownerOnly() const {
    struct stat status {};
    require(systemCalls().fstat(static_cast<int>(handle_), &status) == 0, "file_read");
    return (status.st_mode & 077) == 0;
}

std::uint64_t File::size() const {
    struct stat status {};
    require(systemCalls().fstat(static_cast<int>(handle_), &status) == 0, "file_read");
    return static_cast<std::uint64_t>(status.st_size);
}

FileIdentity File::identity() const {
    struct stat status {};
    require(systemCalls().fstat(static_cast<int>(handle_), &status) == 0, "file_read");
    return FileIdentity{
        .volume = static_cast<std::uint64_t>(status.st_dev),
        .index = static_cast<std::uint64_t>(status.st_ino),
        .size = static_cast<std::uint64_t>(status.st_size),
        .modified = static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 +
                    status.st_mtim.tv_nsec,
    };
}

std::uint64_t File::linkCount() const {
    struct stat status {};
    require(systemCalls().fstat(static_cast<int>(handle_), &status) == 0, "file_read");
    return static_cast<std::uint64_t>(status.st_nlink);
}

void File::setAccess(Access access) {
    require(systemCalls().fchmod(static_cast<int>(handle_), posix::fileMode(access)) == 0,
            "file_write");
}

bool File::cloneFrom(const File& source) {
    return posix::cloneBlocks(static_cast<int>(handle_), static_cast<int>(source.handle_));
}

void File::startWriteback() noexcept { posix::startWriteback(static_cast<int>(handle_)); }

void File::seekToEnd() {
    require(systemCalls().lseek(static_cast<int>(handle_), 0, SEEK_END) >= 0, "file_read");
}

void File::close() {
    // Never retried: on Linux the descriptor is gone even when close fails.
    const int closed = systemCalls().close(static_cast<int>(std::exchange(handle_, noHandle)));
    require(closed == 0, "file_close");
}

}  // namespace kelvaris::update::platform
