// POSIX layer: how a stage is made durable here (see StageSystem in
// platform/internal.hpp; the Stage itself is platform/stage.cpp).
//
// POSIX only: this file uses only what POSIX defines (see system_calls.hpp);
// whether the volume can be flushed in one call is the system's answer for
// the stage's own volume (posix/linux.cpp: syncfs on the file system types
// known to honour it, through the stage's own descriptor, opened before the
// first write, so that the file system's error report covers every file).
#include <fcntl.h>

#include "base/failure.hpp"
#include "platform/internal.hpp"
#include "platform/posix/system_calls.hpp"

namespace kelvaris::update::platform {

using detail::require;
using posix::SystemCalls;
using posix::systemCalls;

namespace {

// A stage of more written files than this is flushed through its volume.
constexpr std::size_t fileByFileLimit = 128;
// A file at least this large starts its write-back as soon as it is written,
// so the disk works while the next files are copied.
constexpr std::uint64_t earlyWritebackBytes = 1 << 20;

// The second name is made by name (linkat from the name source was opened
// at), and then checked to reach the very file source holds open. A file
// whose mode is not that of `access` is not linked.
bool linkByName(const File& source, const Directory& from, std::string_view fromRelative,
                const Directory& stage, std::string_view relative, Access access) {
    SystemCalls& calls = systemCalls();
    struct stat held {};
    if (calls.fstat(static_cast<int>(source.handle()), &held) != 0 ||
        (held.st_mode & 07777) != posix::fileMode(access))
        return false;
    const auto [origin, fromName] = from.holder(fromRelative, Missing::Fail);
    const auto [target, name] = stage.holder(relative, Missing::Create);
    const std::string a(fromName);
    const std::string b(name);
    const int targetFd = static_cast<int>(target.handle());
    if (calls.linkat(static_cast<int>(origin.handle()), a.c_str(), targetFd, b.c_str(), 0) != 0) {
        require(posix::failure(errno) != posix::Failure::Full, "disk_space");
        return false;
    }
    // The name may have been swapped since source was opened: the new name
    // must reach the very file held open, or it is taken back.
    struct stat linked {};
    if (calls.fstatat(targetFd, b.c_str(), &linked, AT_SYMLINK_NOFOLLOW) != 0 ||
        linked.st_dev != held.st_dev || linked.st_ino != held.st_ino) {
        calls.unlinkat(targetFd, b.c_str(), 0);
        return false;
    }
    return true;
}

// Files keep the mode they were created with: readOnly is never asked here.
void flushFile(const Directory& stage, const std::string& path, bool) {
    File(stage, path, File::Mode::Read).flush();
}

bool flushesVolume(const Directory& directory) {
    return posix::flushesVolume(static_cast<int>(directory.handle()));
}

void flushVolume(const Directory& directory) {
    posix::check(posix::flushVolume(static_cast<int>(directory.handle())) == 0, "file_flush");
}

}  // namespace

const StageSystem& stageSystem() {
    static const StageSystem system{
        .volumeFlushAbove = fileByFileLimit,
        .readOnlyAfterFlush = false,
        .earlyWritebackBytes = earlyWritebackBytes,
        .link = linkByName,
        .flushFile = flushFile,
        .flushesVolume = flushesVolume,
        .flushVolume = flushVolume,
    };
    return system;
}

}  // namespace kelvaris::update::platform
