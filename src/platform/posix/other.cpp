// POSIX layer: the plain POSIX forms of what Linux adds (posix/linux.cpp),
// for every other POSIX system. Every call goes through the table.
//
// POSIX only: this file uses only what POSIX defines; CMake builds it where
// the system name is not Linux.
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/posix/system_calls.hpp"

namespace kelvaris::update::platform::posix {

void addSystemCalls(SystemCalls&) noexcept {}

// No call walks a whole chain refusing links: every level is opened on its
// own, with O_NOFOLLOW.
int openChain(int, const char*, Reach) noexcept { return -1; }

// No call tells a mount's root: a removal stops at another device only.
bool mountRoot(int) noexcept { return false; }

// A check, then the rename: a name made by another process between the two
// is replaced, a window the system gives no way to close.
int renameNoReplace(int fromDir, const char* from, int toDir, const char* to) noexcept {
    const Kind there = kindAt(toDir, to);
    if (there != Kind::Missing) {
        errno = there == Kind::Unknown ? EIO : EEXIST;
        return -1;
    }
    return systemCalls().renameat(fromDir, from, toDir, to);
}

bool exchangesNames() noexcept { return false; }

int renameExchange(int, const char*, int, const char*) noexcept {
    errno = ENOSYS;
    return -1;
}

// Every written file is flushed on its own.
bool flushesVolume(int) noexcept { return false; }

int flushVolume(int) noexcept {
    errno = ENOSYS;
    return -1;
}

// The flush writes everything out; there is no earlier start.
void startWriteback(int) noexcept {}

void dropPages(void* address, std::size_t size) noexcept {
    systemCalls().posixMadvise(address, size, POSIX_MADV_DONTNEED);
}

// No block sharing: the caller copies the bytes.
bool cloneBlocks(int, int) noexcept { return false; }

// No list of a process's descriptors: each number is asked.
std::size_t openDescriptors(std::size_t below) noexcept { return probeDescriptors(below); }

// No random call beyond POSIX: randomBytes reads /dev/urandom.
bool drawRandom(std::span<std::uint8_t>) noexcept { return false; }

// POSIX gives a program no name of its own file.
std::optional<std::string> ownProgramPath() { return std::nullopt; }

}  // namespace kelvaris::update::platform::posix
