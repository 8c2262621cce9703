// POSIX layer: what Linux adds to POSIX, behind the functions that
// system_calls.hpp declares for it (posix/other.cpp has their plain POSIX
// forms). Every call goes through the table.
//
// Linux only: this file is built when CMake's system name is Linux.
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <type_traits>

#include "platform/posix/system_calls.hpp"

namespace kelvaris::update::platform::posix {
namespace {

static_assert(std::is_same_v<off64_t, std::int64_t>, "the table declares off64_t as std::int64_t");

int callOpenat2(int dirFd, const char* path, open_how* how, std::size_t size) {
    return static_cast<int>(::syscall(SYS_openat2, dirFd, path, how, size));
}
int callSyncFileRange(int fd, off64_t offset, off64_t count, unsigned flags) {
    return ::sync_file_range(fd, offset, count, flags);
}
int callFiclone(int targetFd, int sourceFd) { return ::ioctl(targetFd, FICLONE, sourceFd); }

}  // namespace

void addSystemCalls(SystemCalls& calls) noexcept {
    calls.linuxOpenat2 = callOpenat2;
    calls.linuxSyncfs = ::syncfs;
    calls.linuxSyncFileRange = callSyncFileRange;
    calls.linuxRenameat2 = ::renameat2;
    calls.linuxStatx = ::statx;
    calls.linuxFstatfs = ::fstatfs;
    calls.linuxFiclone = callFiclone;
    calls.linuxMadvise = ::madvise;
    calls.linuxGetrandom = ::getrandom;
}

// Any failure (also a kernel without openat2) is left to the level-by-level
// walk.
int openChain(int dirFd, const char* path, Reach reach) noexcept {
    open_how how{};
    if (reach == Reach::Beneath) {
        how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    } else {
        how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
        how.resolve = RESOLVE_NO_SYMLINKS;
    }
    return retry([&] { return systemCalls().linuxOpenat2(dirFd, path, &how, sizeof how); });
}

bool mountRoot(int fd) noexcept {
    struct statx extended {};
    if (systemCalls().linuxStatx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS,
                                 &extended) != 0)
        return false;  // no statx: the device comparison stands alone
    return (extended.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
           (extended.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

int renameNoReplace(int fromDir, const char* from, int toDir, const char* to) noexcept {
    return systemCalls().linuxRenameat2(fromDir, from, toDir, to, RENAME_NOREPLACE);
}

bool exchangesNames() noexcept { return true; }

int renameExchange(int fromDir, const char* from, int toDir, const char* to) noexcept {
    return systemCalls().linuxRenameat2(fromDir, from, toDir, to, RENAME_EXCHANGE);
}

// The file systems whose syncfs writes out the data of every file on them
// and reports a failed write-back: those that implement the kernel's
// sync_fs and check the errors of the whole volume (ext4's magic is
// ext2's and ext3's too), and tmpfs, which holds nothing a flush could save.
// Any other type (FUSE, network file systems, those not listed yet) is
// flushed file by file.
// Compared as 32-bit numbers: the magics are, whatever the width of f_type.
constexpr std::array<std::uint32_t, 5> volumeFlushTypes = {
    EXT4_SUPER_MAGIC, XFS_SUPER_MAGIC, BTRFS_SUPER_MAGIC, F2FS_SUPER_MAGIC, TMPFS_MAGIC,
};

bool flushesVolume(int fd) noexcept {
    struct statfs status {};
    if (systemCalls().linuxFstatfs(fd, &status) != 0) return false;
    const auto type = static_cast<std::uint32_t>(status.f_type);
    return std::find(volumeFlushTypes.begin(), volumeFlushTypes.end(), type) !=
           volumeFlushTypes.end();
}

int flushVolume(int fd) noexcept { return systemCalls().linuxSyncfs(fd); }

void startWriteback(int fd) noexcept {
    systemCalls().linuxSyncFileRange(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

void dropPages(void* address, std::size_t size) noexcept {
    systemCalls().linuxMadvise(address, size, MADV_DONTNEED);
}

bool cloneBlocks(int targetFd, int sourceFd) noexcept {
    return systemCalls().linuxFiclone(targetFd, sourceFd) == 0;
}

std::size_t openDescriptors(std::size_t below) noexcept {
    SystemCalls& calls = systemCalls();
    const int listed =
        retry([&] { return calls.open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0); });
    if (listed < 0)
        return failure(errno) == Failure::Exhausted ? below : probeDescriptors(below);
    DIR* stream = calls.fdopendir(listed);
    if (!stream) {
        closeQuietly(listed);
        return probeDescriptors(below);
    }
    std::size_t open = 0;
    while (const dirent* entry = calls.readdir(stream)) {
        const char* name = entry->d_name;
        std::size_t fd = 0;
        const char* end = name + std::strlen(name);
        const auto [at, error] = std::from_chars(name, end, fd);
        if (error == std::errc() && at == end && fd < below &&
            fd != static_cast<std::size_t>(listed))
            ++open;
    }
    calls.closedir(stream);
    return open;
}

// A call may answer fewer bytes than asked (a signal during a large draw):
// it is called again for the rest.
bool drawRandom(std::span<std::uint8_t> bytes) noexcept {
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = retry([&] {
            return systemCalls().linuxGetrandom(bytes.data() + filled, bytes.size() - filled, 0);
        });
        if (got <= 0) return false;
        filled += static_cast<std::size_t>(got);
    }
    return true;
}

std::optional<std::string> ownProgramPath() {
    std::string target(4096, '\0');
    for (;;) {
        const ssize_t got = systemCalls().readlink("/proc/self/exe", target.data(), target.size());
        if (got < 0) return std::nullopt;
        if (static_cast<std::size_t>(got) < target.size()) {
            target.resize(static_cast<std::size_t>(got));
            // A program whose file was removed or renamed over is named so:
            // its name no longer leads to it.
            if (target.empty() || target[0] != '/' || target.ends_with(" (deleted)"))
                return std::nullopt;
            return target;
        }
        target.resize(target.size() * 2);
    }
}

}  // namespace kelvaris::update::platform::posix
