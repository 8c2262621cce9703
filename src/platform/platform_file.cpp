// POSIX platform layer: the owning file handle, small files and publishing.
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <utility>

#include "internal.hpp"
#include "platform/posix_detail.hpp"

namespace kelvaris::update::platform {

using detail::fail;
using detail::require;
using posix::retry;

namespace {

int openFlags(File::Mode mode) {
    int common = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    switch (mode) {
        case File::Mode::Read:
            return common | O_RDONLY;
        case File::Mode::New:
            return common | O_RDWR | O_CREAT | O_EXCL;
        case File::Mode::Lock:
            return common | O_RDWR | O_CREAT;
    }
    fail("file_open_or_lock");
}

// Closes fd and raises code; used while a File does not own fd yet.
[[noreturn]] void abandon(int fd, const char* code) {
    posix::closeQuietly(fd);
    fail(code);
}

}  // namespace

File::File(const fs::path& path, Mode mode, mode_t permissions) {
    std::string native = posix::nativeText(path);
    SystemCalls& calls = systemCalls();
    int fd = retry([&] { return calls.open(native.c_str(), openFlags(mode), permissions); });
    if (fd < 0) {
        // O_NOFOLLOW refuses a link with ELOOP: the link itself is the entry
        // that was opened, and it is not a regular file.
        if (errno == ELOOP && mode != Mode::New) fail("not_regular_file");
        fail("file_open_or_lock");
    }
    struct stat status {};
    if (calls.fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) abandon(fd, "not_regular_file");
    // O_NONBLOCK only kept the open of a FIFO or device from blocking.
    int flags = retry([&] { return calls.fcntl(fd, F_GETFL, 0); });
    if (flags < 0 || retry([&] { return calls.fcntl(fd, F_SETFL, flags & ~O_NONBLOCK); }) != 0)
        abandon(fd, "file_open_or_lock");
    // A new file gets exactly the requested permissions, whatever the umask.
    if (mode == Mode::New && calls.fchmod(fd, permissions) != 0) abandon(fd, "file_open_or_lock");
    // flock locks belong to the open file description, so a second open in
    // this process is refused just like one in another process.
    if (mode == Mode::Lock && retry([&] { return calls.flock(fd, LOCK_EX | LOCK_NB); }) != 0)
        abandon(fd, "file_open_or_lock");
    fd_ = fd;
}

File::~File() { posix::closeQuietly(fd_); }

File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        posix::closeQuietly(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

std::size_t File::read(std::uint8_t* buffer, std::size_t count) {
    ssize_t got = retry([&] { return systemCalls().read(fd_, buffer, count); });
    require(got >= 0, "file_read");
    return static_cast<std::size_t>(got);
}

void File::write(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        ssize_t put = retry([&] { return systemCalls().write(fd_, bytes.data(), bytes.size()); });
        require(put > 0, "file_write");
        bytes = bytes.subspan(static_cast<std::size_t>(put));
    }
}

void File::write(std::string_view bytes) {
    write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void File::flush() { require(systemCalls().fsync(fd_) == 0, "file_flush"); }

void File::startWriteback() noexcept {
    systemCalls().syncFileRange(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
}

void File::close() {
    // Never retried: on Linux the descriptor is gone even when close fails.
    const int closed = systemCalls().close(std::exchange(fd_, -1));
    require(closed == 0, "file_close");
}

std::string readSmall(const fs::path& path, std::uint64_t limit) {
    File file(path, File::Mode::Read);
    std::array<std::uint8_t, 4096> buffer{};
    std::string bytes;
    for (;;) {
        std::size_t got = file.read(buffer.data(), buffer.size());
        if (got == 0) return bytes;
        require(got <= limit - bytes.size(), "file_limit");
        bytes.append(reinterpret_cast<const char*>(buffer.data()), got);
    }
}

File createWith(const fs::path& path, std::string_view bytes, mode_t permissions) {
    File file(path, File::Mode::New, permissions);
    file.write(bytes);
    return file;
}

void writeNew(const fs::path& path, std::string_view bytes, mode_t permissions) {
    createWith(path, bytes, permissions).flush();
}

// The descriptor is opened before the writes it must cover: syncfs reports a
// write-back failure only when it happened after the descriptor was opened.
TreeFlush::TreeFlush(const fs::path& directory) {
    std::string native = posix::nativeText(directory);
    fd_ = retry([&] {
        return systemCalls().open(native.c_str(),
                                  O_DIRECTORY | O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    });
    require(fd_ >= 0, "file_open_or_lock");
}

TreeFlush::~TreeFlush() { posix::closeQuietly(fd_); }

void TreeFlush::flush() { require(systemCalls().syncfs(fd_) == 0, "file_flush"); }

namespace {

// The directory entry of a rename reaches the disk only with its directory.
bool directoryFlushed(const fs::path& directory) {
    std::string native = posix::nativeText(directory);
    SystemCalls& calls = systemCalls();
    int fd =
        retry([&] { return calls.open(native.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC, 0); });
    if (fd < 0) return false;
    int flushed = calls.fsync(fd);
    posix::closeQuietly(fd);
    return flushed == 0;
}

}  // namespace

void flushDirectory(const fs::path& directory) {
    require(directoryFlushed(directory), "file_flush");
}

// A regular file is replaced by exchanging the two names, so that the old
// file survives under the source name until the directory is flushed: if the
// flush fails, the exchange (or the plain rename) is undone and the caller
// sees every name as it was before the call.
void publish(const fs::path& from, const fs::path& to, bool replace) {
    std::string source = posix::nativeText(from);
    fs::path target = nativePath(to);
    if (!target.has_filename()) target = target.parent_path();  // a trailing separator
    bool exchange = false;
    if (present(target)) {
        noLink(target);
        require(replace, "publish_target_exists");
        require(probe(target).kind == Kind::Regular, "publish_target_exists");
        exchange = true;
    }
    SystemCalls& calls = systemCalls();
    const char* there = target.c_str();
    auto move = [&](const char* a, const char* b, unsigned flags) {
        return calls.renameat2(AT_FDCWD, a, AT_FDCWD, b, flags) == 0;
    };
    if (exchange) {
        require(move(source.c_str(), there, RENAME_EXCHANGE), "publish_failed");
    } else if (replace) {
        require(calls.rename(source.c_str(), there) == 0, "publish_failed");
    } else if (!move(source.c_str(), there, RENAME_NOREPLACE)) {
        // The target appeared after the check: refused without a window.
        require(errno != EEXIST && errno != ENOTEMPTY, "publish_target_exists");
        fail("publish_failed");
    }
    if (!directoryFlushed(target.parent_path())) {
        if (exchange)
            move(source.c_str(), there, RENAME_EXCHANGE);
        else
            move(there, source.c_str(), RENAME_NOREPLACE);
        fail("publish_failed");
    }
    // The old file, now under the source name, is no longer needed.
    if (exchange) calls.unlink(source.c_str());
}

}  // namespace kelvaris::update::platform
