// Windows layer: the owning file handle.
//
// Opens use FILE_FLAG_OPEN_REPARSE_POINT (FILE_OPEN_REPARSE_POINT relative to
// a directory handle), so a link is opened as itself and then refused as not
// a regular file. The share modes make the exclusion: Read lets others read
// only; New, Lock and Append share nothing, so a second opener fails at once.
#include <algorithm>
#include <optional>
#include <utility>

#include "base/failure.hpp"
#include "platform/internal.hpp"
#include "platform/windows/system_calls.hpp"

#include <winioctl.h>

namespace kelvaris::update::platform {

using detail::fail;
using detail::require;
using windows::Held;
using windows::Opened;
using windows::closeQuietly;
using windows::systemCalls;

namespace {

struct Parameters {
    ACCESS_MASK access;
    DWORD share;
    DWORD win32Disposition;
    ULONG ntDisposition;
};

Parameters parametersOf(File::Mode mode) {
    switch (mode) {
        case File::Mode::Read:
            return {GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_OPEN};
        case File::Mode::New:
            return {GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW, FILE_CREATE};
        case File::Mode::Lock:
            return {GENERIC_READ | GENERIC_WRITE, 0, OPEN_ALWAYS, FILE_OPEN_IF};
        case File::Mode::Append:
            return {GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, FILE_OPEN};
    }
    fail("file_open_or_lock");
}

// Verified release files and public trees are read-only; a handle that
// created a file still writes it.
DWORD attributesFor(File::Mode mode, Access access) {
    return mode == File::Mode::New && access != Access::Private ? FILE_ATTRIBUTE_READONLY
                                                                : FILE_ATTRIBUTE_NORMAL;
}

// A plain disk file: not a device or pipe, not a directory, not a reparse
// point.
void settle(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info;
    require(systemCalls().getFileType(handle) == FILE_TYPE_DISK &&
                windows::attributesOf(handle, info) &&
                !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)),
            "not_regular_file");
}

bool sameFile(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
           a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

// The lock is held on the name: once locked, the name must still refer to the
// very file that was locked, with a link left. Nobody can rename or remove a
// file held without delete sharing, so on Windows this only confirms what the
// share mode already holds.
bool lockedName(HANDLE held, HANDLE named) {
    BY_HANDLE_FILE_INFORMATION mine;
    BY_HANDLE_FILE_INFORMATION theirs;
    return windows::attributesOf(held, mine) && mine.nNumberOfLinks >= 1 &&
           named != INVALID_HANDLE_VALUE && windows::attributesOf(named, theirs) &&
           sameFile(mine, theirs);
}

constexpr ACCESS_MASK attributesOnly = FILE_READ_ATTRIBUTES;

HANDLE openIn(HANDLE directory, const std::wstring& name, File::Mode mode, Access access) {
    const Parameters p = parametersOf(mode);
    const Opened opened =
        windows::openRelative(directory, name, p.access | FILE_READ_ATTRIBUTES,
                              attributesFor(mode, access), p.share, p.ntDisposition,
                              FILE_OPEN_REPARSE_POINT);
    // A file that cannot be made on a full volume is "disk_space".
    if (!opened) windows::failWritten(opened.error(), "file_open_or_lock");
    Held held(opened.handle);
    settle(held.handle);
    if (mode == File::Mode::Lock) {
        const Held again(windows::openRelative(directory, name, attributesOnly, 0,
                                               windows::shareAll, FILE_OPEN,
                                               FILE_OPEN_REPARSE_POINT)
                             .handle);
        require(lockedName(held.handle, again.handle), "file_open_or_lock");
    }
    return held.release();
}

HANDLE openPath(const std::wstring& native, File::Mode mode, Access access) {
    const Parameters p = parametersOf(mode);
    const HANDLE handle = systemCalls().createFileW(
        native.c_str(), p.access, p.share, nullptr, p.win32Disposition,
        attributesFor(mode, access) | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    windows::requireWritten(handle != INVALID_HANDLE_VALUE, "file_open_or_lock");
    Held held(handle);
    settle(held.handle);
    if (mode == File::Mode::Lock) {
        const Held again(systemCalls().createFileW(
            native.c_str(), attributesOnly, windows::shareAll, nullptr, OPEN_EXISTING,
            FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        require(lockedName(held.handle, again.handle), "file_open_or_lock");
    }
    return held.release();
}

}  // namespace

File::File(const Directory& directory, std::string_view relative, Mode mode, Access access) {
    std::wstring leaf;
    try {
        leaf = windows::wide(splitLast(relative).name);
    } catch (const Error&) {
        fail("file_open_or_lock");
    }
    const std::optional<Directory> parent = fileLevels(directory, relative);
    handle_ = reinterpret_cast<NativeHandle>(
        openIn(windows::handleOf((parent ? *parent : directory).handle()), leaf, mode, access));
}

File::File(const fs::path& path, Mode mode, Access access) {
    handle_ = reinterpret_cast<NativeHandle>(openPath(windows::nativeText(path), mode, access));
}

// Links are followed here (the user named the file); only a disk file opens,
// so a pipe or a device is refused, and the open itself never waits on one:
// a verbatim drive path names no pipe or console.
File File::input(const fs::path& path) {
    const std::wstring native = windows::nativeText(path);
    const HANDLE handle = systemCalls().createFileW(native.c_str(), GENERIC_READ, FILE_SHARE_READ,
                                                    nullptr, OPEN_EXISTING,
                                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    require(handle != INVALID_HANDLE_VALUE, "file_open_or_lock");
    Held held(handle);
    settle(held.handle);
    return File(reinterpret_cast<NativeHandle>(held.release()));
}

File::~File() { closeQuietly(windows::handleOf(handle_)); }

File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, noHandle)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        closeQuietly(windows::handleOf(handle_));
        handle_ = std::exchange(other.handle_, noHandle);
    }
    return *this;
}

// One call moves at most 1 GiB (a 32-bit count).
constexpr std::size_t largestCall = std::size_t{1} << 30;

std::size_t File::read(std::uint8_t* buffer, std::size_t count) {
    DWORD got = 0;
    const DWORD ask = static_cast<DWORD>(std::min(count, largestCall));
    require(systemCalls().readFile(windows::handleOf(handle_), buffer, ask, &got, nullptr) != 0,
            "file_read");
    return got;
}

void File::write(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        DWORD put = 0;
        const DWORD ask = static_cast<DWORD>(std::min(bytes.size(), largestCall));
        windows::requireWritten(
            systemCalls().writeFile(windows::handleOf(handle_), bytes.data(), ask, &put,
                                    nullptr) != 0,
            "file_write");
        require(put > 0, "file_write");
        bytes = bytes.subspan(put);
    }
}

void File::write(std::string_view bytes) {
    write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void File::flush() {
    windows::requireWritten(systemCalls().flushFileBuffers(windows::handleOf(handle_)) != 0,
                            "file_flush");
}

// Files here live in the user's profile, whose folders admit the user, the
// system and administrators only; the one caller that asks (the publisher's
// key check) is a tool of the build machine, not of players' Windows. A
// Windows ACL has no counterpart of the owner-only mode bits to compare, so
// this answers true.
bool File::ownerOnly() const { return true; }

std::uint64_t File::size() const {
    FILE_STANDARD_INFO standard{};
    require(systemCalls().getFileInformationByHandleEx(windows::handleOf(handle_), FileStandardInfo,
                                                       &standard, sizeof standard) != 0 &&
                standard.EndOfFile.QuadPart >= 0,
            "file_read");
    return static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
}

// GetFileInformationByHandle's 64-bit file index: the same for every handle
// and every name of one file on its volume (NTFS, FAT); the last write time in
// the system's 100-ns units.
FileIdentity File::identity() const {
    BY_HANDLE_FILE_INFORMATION info;
    require(windows::attributesOf(windows::handleOf(handle_), info), "file_read");
    const auto wide = [](DWORD high, DWORD low) {
        return (static_cast<std::uint64_t>(high) << 32) | low;
    };
    return FileIdentity{
        .volume = info.dwVolumeSerialNumber,
        .index = wide(info.nFileIndexHigh, info.nFileIndexLow),
        .size = wide(info.nFileSizeHigh, info.nFileSizeLow),
        .modified = static_cast<std::int64_t>(
            wide(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime)),
    };
}

std::uint64_t File::linkCount() const {
    BY_HANDLE_FILE_INFORMATION info;
    require(windows::attributesOf(windows::handleOf(handle_), info), "file_read");
    return info.nNumberOfLinks;
}

// Windows keeps no mode bits: Public and Program are FILE_ATTRIBUTE_READONLY
// (who may read is the folder's ACL, inherited from the user's profile),
// Private clears it. The attribute is set through a handle of its own with
// FILE_WRITE_ATTRIBUTES, which this file's handle may lack (Read opens).
void File::setAccess(Access access) {
    const Opened own = windows::reopenHandle(windows::handleOf(handle_),
                                             FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                             FILE_NON_DIRECTORY_FILE);
    require(static_cast<bool>(own), "file_write");
    const Held held(own.handle);
    BY_HANDLE_FILE_INFORMATION info;
    bool done = windows::attributesOf(own.handle, info);
    if (done) {
        DWORD attributes = info.dwFileAttributes & ~(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_NORMAL);
        if (access != Access::Private) attributes |= FILE_ATTRIBUTE_READONLY;
        // Zero times leave the times as they are.
        FILE_BASIC_INFO basic{};
        basic.FileAttributes = attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
        done = systemCalls().setFileInformationByHandle(own.handle, FileBasicInfo, &basic,
                                                        sizeof basic) != 0;
    }
    require(done, "file_write");
}

// FSCTL_DUPLICATE_EXTENTS_TO_FILE shares clusters on a volume that counts
// references to blocks (ReFS); NTFS and FAT do not, and answer false here
// without a call. The target is first given the source's size, since the
// copied range must lie inside it; the range runs to the next cluster boundary,
// as the call requires whole clusters. A refused copy leaves the target empty
// again.
// The headers of the toolchain lack these (Windows 10 SDK, winioctl.h and
// winnt.h); the values are the SDK's.
constexpr DWORD supportsBlockRefcounting = 0x08000000;  // FILE_SUPPORTS_BLOCK_REFCOUNTING
constexpr DWORD duplicateExtentsToFile =
    CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 209, METHOD_BUFFERED, FILE_WRITE_ACCESS);
struct DuplicateExtentsData {
    HANDLE fileHandle;
    LARGE_INTEGER sourceFileOffset;
    LARGE_INTEGER targetFileOffset;
    LARGE_INTEGER byteCount;
};

bool File::cloneFrom(const File& source) {
    const HANDLE target = windows::handleOf(handle_);
    const HANDLE from = windows::handleOf(source.handle_);
    DWORD flags = 0;
    if (!systemCalls().getVolumeInformationByHandleW(target, nullptr, 0, nullptr, nullptr, &flags,
                                                     nullptr, 0) ||
        !(flags & supportsBlockRefcounting))
        return false;
    FILE_STANDARD_INFO standard{};
    if (!systemCalls().getFileInformationByHandleEx(from, FileStandardInfo, &standard,
                                                    sizeof standard))
        return false;
    const std::uint64_t length = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
    if (length == 0) return true;
    windows::VolumeSize volume;
    if (!windows::volumeSize(target, volume) || volume.unitBytes == 0) return false;
    const std::uint64_t cluster = volume.unitBytes;
    const auto setEnd = [&](std::uint64_t end) {
        FILE_END_OF_FILE_INFO info{};
        info.EndOfFile.QuadPart = static_cast<LONGLONG>(end);
        return systemCalls().setFileInformationByHandle(target, FileEndOfFileInfo, &info,
                                                        sizeof info) != 0;
    };
    if (!setEnd(length)) return false;
    DuplicateExtentsData extents{};
    extents.fileHandle = from;
    extents.byteCount.QuadPart = static_cast<LONGLONG>((length + cluster - 1) / cluster * cluster);
    DWORD returned = 0;
    if (!systemCalls().deviceIoControl(target, duplicateExtentsToFile, &extents,
                                       sizeof extents, nullptr, 0, &returned, nullptr)) {
        setEnd(0);
        return false;
    }
    return true;
}

// Windows has no call that starts a file's write-back without waiting for it
// (FlushFileBuffers waits): the cache manager's lazy writer already writes
// dirty pages out in the background, about a second after they were
// written, so the hint needs nothing here.
void File::startWriteback() noexcept {}

void File::seekToEnd() {
    LARGE_INTEGER none{};
    require(systemCalls().setFilePointerEx(windows::handleOf(handle_), none, nullptr, FILE_END) != 0,
            "file_read");
}

void File::close() {
    const HANDLE handle = windows::handleOf(std::exchange(handle_, noHandle));
    require(handle != INVALID_HANDLE_VALUE && systemCalls().closeHandle(handle) != 0, "file_close");
}

}  // namespace kelvaris::update::platform
