// Windows layer: how a stage is made durable here (see StageSystem in
// platform/internal.hpp; the Stage itself is platform/stage.cpp).
//
// Without administrator rights no whole volume can be flushed, so a stage is
// always flushed file by file: every file written into the stage is opened
// again, one at a time, flushed (FlushFileBuffers needs a handle that may
// write) and closed. A file meant to be read-only is created writable and
// made read-only only after its flush, since a read-only file cannot be
// opened for writing again. A file linked in is already on stable storage
// (and may be read-only): it is not opened again. Windows refuses to rename a
// directory with open files inside; the Stage closes every handle below it
// before its rename.
#include "base/failure.hpp"
#include "platform/internal.hpp"
#include "platform/windows/system_calls.hpp"

namespace kelvaris::update::platform {

using detail::require;
using windows::Held;
using windows::Opened;
using windows::systemCalls;

namespace {

// The new name is made from the held handle itself (FILE_LINK_INFORMATION
// relative to the stage directory's handle), so it reaches the very file
// `source` holds open whatever its old name names meanwhile; `from` and
// `fromRelative` are not needed here. Public and Program are both the
// read-only attribute on Windows, so a file is linked when its attribute is
// the one `access` gives. Every refusal of the volume (FAT and exFAT make no
// links, another volume, too many names, access) answers false, the stage's
// new directories kept for the copy that follows; a full volume is
// "disk_space".
bool linkFromHandle(const File& source, const Directory&, std::string_view,
                    const Directory& stage, std::string_view relative, Access access) {
    const HANDLE held = windows::handleOf(source.handle());
    BY_HANDLE_FILE_INFORMATION info;
    if (!windows::attributesOf(held, info) ||
        ((info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) != (access != Access::Private))
        return false;
    // Another volume cannot hold the name: answered before anything is made.
    BY_HANDLE_FILE_INFORMATION volume;
    if (!windows::attributesOf(windows::handleOf(stage.handle()), volume) ||
        volume.dwVolumeSerialNumber != info.dwVolumeSerialNumber)
        return false;
    const auto [parent, name] = stage.holder(relative, Missing::Create);
    const DWORD error =
        windows::linkInto(held, windows::handleOf(parent.handle()), windows::wide(name));
    if (error == ERROR_SUCCESS) return true;
    require(windows::failure(error) != windows::Failure::Full, "disk_space");
    return false;
}

// Flushes one file of the stage and, when asked, makes it read-only. A full
// volume is "disk_space".
void flushFile(const Directory& stage, const std::string& path, bool readOnly) {
    const auto [parent, name] = stage.holder(path, Missing::Fail);
    const Opened opened = windows::openRelative(
        windows::handleOf(parent.handle()), windows::wide(name),
        FILE_WRITE_DATA | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, 0, FILE_SHARE_READ,
        FILE_OPEN, FILE_OPEN_REPARSE_POINT | FILE_NON_DIRECTORY_FILE);
    if (!opened) windows::failWritten(opened.error(), "file_flush");
    const Held held(opened.handle);
    BY_HANDLE_FILE_INFORMATION info;
    DWORD error = ERROR_SUCCESS;
    bool done = windows::attributesOf(held.handle, info) &&
                !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    if (done && !systemCalls().flushFileBuffers(held.handle)) {
        error = ::GetLastError();
        done = false;
    }
    if (done && readOnly && !(info.dwFileAttributes & FILE_ATTRIBUTE_READONLY)) {
        FILE_BASIC_INFO basic{};
        basic.FileAttributes = (info.dwFileAttributes & ~FILE_ATTRIBUTE_NORMAL) |
                               FILE_ATTRIBUTE_READONLY;
        done = systemCalls().setFileInformationByHandle(held.handle, FileBasicInfo, &basic,
                                                        sizeof basic) != 0;
    }
    if (!done) windows::failWritten(error, "file_flush");
}

}  // namespace

const StageSystem& stageSystem() {
    static const StageSystem system{
        .volumeFlushAbove = 0,
        .readOnlyAfterFlush = true,
        // The cache manager's lazy writer starts the write-back on its own.
        .earlyWritebackBytes = 0,
        .link = linkFromHandle,
        .flushFile = flushFile,
        .flushesVolume = nullptr,
        .flushVolume = nullptr,
    };
    return system;
}

}  // namespace kelvaris::update::platform
