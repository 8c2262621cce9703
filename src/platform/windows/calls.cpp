// Windows layer: the call table, error numbers, and opening, renaming and
// looking at entries relative to a directory handle.
#include "platform/windows/system_calls.hpp"

#include <algorithm>
#include <system_error>

#include "base/diagnostics.hpp"
#include "base/failure.hpp"

namespace kelvaris::update::platform {

using detail::fail;
using detail::require;

namespace windows {
namespace {

// ntdll's entry points, looked up once; ntdll is loaded in every process.
template <typename Call>
Call ntdll(const char* name) {
    // Null when ntdll does not export the name, so each user of the result tests it before
    // calling.
    const FARPROC found = ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), name);
    return reinterpret_cast<Call>(reinterpret_cast<void*>(found));
}

using StatusToError = ULONG(NTAPI*)(NTSTATUS status);

StatusToError statusToError() {
    static const auto call = ntdll<StatusToError>("RtlNtStatusToDosError");
    return call;
}

// Fills the table's slot when ntdll lacks the call, so the slot is not null. NTSTATUS is signed
// and this value has its top bit set, so callers see it as negative and take their usual failure
// path.
NTSTATUS NTAPI missingNtCreateFile(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK,
                                   PLARGE_INTEGER, ULONG, ULONG, ULONG, ULONG, PVOID, ULONG) {
    return static_cast<NTSTATUS>(0xC0000002L);  // STATUS_NOT_IMPLEMENTED
}

NTSTATUS NTAPI missingNtQueryDirectoryFile(HANDLE, HANDLE, PVOID, PVOID, PIO_STATUS_BLOCK, PVOID,
                                           ULONG, FILE_INFORMATION_CLASS, BOOLEAN,
                                           PUNICODE_STRING, BOOLEAN) {
    return static_cast<NTSTATUS>(0xC0000002L);
}

NTSTATUS NTAPI missingNtSetInformationFile(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG,
                                           FILE_INFORMATION_CLASS) {
    return static_cast<NTSTATUS>(0xC0000002L);
}

NTSTATUS NTAPI missingNtQueryVolumeInformationFile(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, ULONG) {
    return static_cast<NTSTATUS>(0xC0000002L);
}

// The ntdll lookups are static and happen once per process; the table itself is built anew on each
// call, so a reset repeats no lookup.
SystemCalls liveCalls() {
    static const auto create = ntdll<NtCreateFileCall>("NtCreateFile");
    static const auto set = ntdll<NtSetInformationFileCall>("NtSetInformationFile");
    static const auto query = ntdll<NtQueryDirectoryFileCall>("NtQueryDirectoryFile");
    static const auto volume =
        ntdll<NtQueryVolumeInformationFileCall>("NtQueryVolumeInformationFile");
    return SystemCalls{
        .ntCreateFile = create ? create : missingNtCreateFile,
        .ntSetInformationFile = set ? set : missingNtSetInformationFile,
        .ntQueryDirectoryFile = query ? query : missingNtQueryDirectoryFile,
        .ntQueryVolumeInformationFile = volume ? volume : missingNtQueryVolumeInformationFile,
        .createFileW = ::CreateFileW,
        .closeHandle = ::CloseHandle,
        .readFile = ::ReadFile,
        .writeFile = ::WriteFile,
        .flushFileBuffers = ::FlushFileBuffers,
        .getFileInformationByHandle = ::GetFileInformationByHandle,
        .getFileInformationByHandleEx = ::GetFileInformationByHandleEx,
        .setFileInformationByHandle = ::SetFileInformationByHandle,
        .getFileType = ::GetFileType,
        .setFilePointerEx = ::SetFilePointerEx,
        .getVolumeInformationByHandleW = ::GetVolumeInformationByHandleW,
        .deviceIoControl = ::DeviceIoControl,
        .getFileAttributesW = ::GetFileAttributesW,
        .createProcessW = ::CreateProcessW,
        .waitForSingleObject = ::WaitForSingleObject,
        .getExitCodeProcess = ::GetExitCodeProcess,
        .createFileMappingW = ::CreateFileMappingW,
        .mapViewOfFile = ::MapViewOfFile,
        .flushViewOfFile = ::FlushViewOfFile,
        .unmapViewOfFile = ::UnmapViewOfFile,
        .virtualUnlock = ::VirtualUnlock,
    };
}

SystemCalls& table() {
    static SystemCalls calls = liveCalls();
    return calls;
}

constexpr NTSTATUS statusNameInvalid = static_cast<NTSTATUS>(0xC0000033L);
constexpr NTSTATUS statusDiskFull = static_cast<NTSTATUS>(0xC000007FL);
constexpr NTSTATUS statusDiskQuotaExceeded = static_cast<NTSTATUS>(0xC0000802L);
// ERROR_DISK_QUOTA_EXCEEDED, which the toolchain's headers lack.
constexpr DWORD errorDiskQuotaExceeded = 1295;

}  // namespace

SystemCalls& systemCalls() { return table(); }
// Assigns over the one table in place, so references handed out by systemCalls() stay valid and
// reach the real calls again. The entries are plain pointers without a lock: change them only
// while no other thread is making calls.
void resetSystemCalls() { table() = liveCalls(); }

namespace {
// One flag per thread, overwritten by every failure() call on it. Read lastFailureHeld() before
// anything else translates an error, or the answer belongs to that later error.
thread_local bool heldLately = false;
}  // namespace

bool lastFailureHeld() noexcept { return heldLately; }

Failure failure(DWORD error) noexcept {
    // Must name the same codes as the Busy case below. Any other error, even success, clears the
    // flag.
    heldLately = error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return Failure::Missing;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
        case ERROR_DIR_NOT_EMPTY:
            return Failure::Exists;
        case ERROR_CANT_ACCESS_FILE:
        case ERROR_CANT_RESOLVE_FILENAME:
        case 681:  // ERROR_STOPPED_ON_SYMLINK
            return Failure::Link;
        case ERROR_DIRECTORY:  // STATUS_NOT_A_DIRECTORY
            return Failure::NotDirectory;
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return Failure::Busy;
        case ERROR_DISK_FULL:             // STATUS_DISK_FULL
        case ERROR_HANDLE_DISK_FULL:
        case errorDiskQuotaExceeded:  // STATUS_DISK_QUOTA_EXCEEDED
            return Failure::Full;
        default:
            return Failure::Other;
    }
}

DWORD errorOf(NTSTATUS status) noexcept {
    // Success and informational statuses are not negative. Warnings are: STATUS_NO_MORE_FILES
    // (0x80000006) goes on to the conversion, and kindAt depends on getting its error number.
    if (status >= 0) return ERROR_SUCCESS;
    // A full volume is told apart everywhere, whatever the conversion table
    // of this system holds.
    if (status == statusDiskFull) return ERROR_DISK_FULL;
    // For example, 0xC0000802 becomes 1295 here, failure() turns that into Full, and failWritten
    // then reports "disk_space".
    if (status == statusDiskQuotaExceeded) return errorDiskQuotaExceeded;
    const StatusToError convert = statusToError();
    // Without the conversion routine the cause is lost: the general error falls into
    // Failure::Other.
    return convert ? convert(status) : ERROR_GEN_FAILURE;
}

[[noreturn]] void failWritten(DWORD error, Code code) {
    // The number goes to the diagnostics first, since the code passed to fail() does not carry it.
    detail::diagnose(std::string(code.text()) + ": Windows error " + std::to_string(error));
    fail(failure(error) == Failure::Full ? Code("disk_space") : code);
}

void requireWritten(bool ok, Code code) {
    // Reads the thread's last error, so nothing that could change it may run between the failed
    // call and this check. Calls that answer an NTSTATUS do not report through it; they go through
    // errorOf and failWritten.
    if (!ok) failWritten(::GetLastError(), code);
}

// An empty name passes the check and opens the object behind `directory` itself once more, which
// reopenHandle and kindAt rely on. A colon is refused because it would select a stream of the
// entry. The caller must close the returned handle; kindAt does so by hand.
Opened openRelative(HANDLE directory, std::wstring_view name, ACCESS_MASK access,
                    ULONG attributes, ULONG share, ULONG disposition, ULONG options) noexcept {
    Opened opened;
    // One plain level only: the system would walk separators itself, and
    // "." and ".." are never names of entries.
    if (name == L"." || name == L".." || name.find_first_of(L"\\/:") != std::wstring_view::npos ||
        name.size() > 32767) {
        opened.status = statusNameInvalid;
        return opened;
    }
    UNICODE_STRING text{};
    text.Buffer = const_cast<PWSTR>(name.data());
    // The length is in bytes in a 16-bit field: 32767 characters give 65534, which fits, while
    // 32768 would wrap to 0 and open the directory itself instead of the entry.
    text.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    text.MaximumLength = text.Length;
    OBJECT_ATTRIBUTES object{};
    InitializeObjectAttributes(&object, &text, OBJ_CASE_INSENSITIVE, directory, nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE handle = nullptr;
    // The synchronous option requires SYNCHRONIZE access, hence both are added to whatever the
    // caller asks for. Operations on the handle then finish before they return, so a status block
    // on the stack is enough.
    opened.status = table().ntCreateFile(&handle, access | SYNCHRONIZE, &object, &io, nullptr,
                                         attributes, share, disposition,
                                         options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    if (opened.status < 0 || !handle) {
        // A success without a handle is turned into a failure, so a null handle is not returned
        // with a good status.
        if (opened.status >= 0) opened.status = statusNameInvalid;
        return opened;
    }
    opened.handle = handle;
    // Tells a new entry from one that was already there when the disposition allows both.
    opened.created = io.Information == FILE_CREATED;
    return opened;
}

Opened reopenHandle(HANDLE handle, ACCESS_MASK access, ULONG options) noexcept {
    // The empty name reaches the same object without looking its name up again, so a rename in
    // between does not matter. The reparse option keeps a handle on a link at the link instead of
    // its target.
    return openRelative(handle, L"", access, 0, shareAll, FILE_OPEN,
                        options | FILE_OPEN_REPARSE_POINT);
}

// FILE_RENAME_INFORMATION and FILE_LINK_INFORMATION as the NT call takes
// them (the two have one layout); the name follows.
struct NameInformation {
    BOOLEAN replaceIfExists;
    HANDLE rootDirectory;
    // In bytes, not characters; the name needs no terminator.
    ULONG fileNameLength;
    WCHAR fileName[1];
};
constexpr auto fileRenameInformation = static_cast<FILE_INFORMATION_CLASS>(10);
constexpr auto fileLinkInformation = static_cast<FILE_INFORMATION_CLASS>(11);

// Sets a name of the entry open at `entry`, relative to `directory`.
DWORD nameInto(HANDLE entry, HANDLE directory, std::wstring_view name, Existing existing,
               FILE_INFORMATION_CLASS kind) noexcept {
    if (name.empty() || name == L"." || name == L".." ||
        name.find_first_of(L"\\/:") != std::wstring_view::npos)
        return ERROR_INVALID_NAME;
    // At least the structure's own size, as the system checks it.
    std::vector<unsigned char> buffer(sizeof(NameInformation) + name.size() * sizeof(wchar_t));
    // On 64-bit Windows the structure takes 24 bytes with fileName at offset 20: a name of 8
    // characters gets a buffer of 40 bytes and ends at byte 36.
    auto* info = reinterpret_cast<NameInformation*>(buffer.data());
    // With FALSE a taken name makes the call fail, and failure() reports that as Exists.
    info->replaceIfExists = existing == Existing::Replace ? TRUE : FALSE;
    info->rootDirectory = directory;
    info->fileNameLength = static_cast<ULONG>(name.size() * sizeof(wchar_t));
    std::copy(name.begin(), name.end(), info->fileName);
    IO_STATUS_BLOCK io{};
    const NTSTATUS status = table().ntSetInformationFile(
        entry, &io, info, static_cast<ULONG>(buffer.size()), kind);
    return errorOf(status);
}

DWORD renameInto(HANDLE entry, HANDLE directory, std::wstring_view name,
                 Existing existing) noexcept {
    // The system demands DELETE access on `entry` for a rename, and a directory on the same
    // volume.
    return nameInto(entry, directory, name, existing, fileRenameInformation);
}

DWORD linkInto(HANDLE entry, HANDLE directory, std::wstring_view name) noexcept {
    return nameInto(entry, directory, name, Existing::Refuse, fileLinkInformation);
}

Kind kindOf(DWORD attributes) noexcept {
    // Tested first because a link to a directory carries both bits: 0x410 (0x400 and 0x10) must be
    // a Link, or it would pass for a real directory.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return Kind::Link;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return Kind::Directory;
    if (attributes & FILE_ATTRIBUTE_DEVICE) return Kind::Other;
    return Kind::Regular;
}

bool attributesOf(HANDLE handle, BY_HANDLE_FILE_INFORMATION& info) noexcept {
    // Cleared first, so values from an earlier query do not survive a failed one.
    info = {};
    return table().getFileInformationByHandle(handle, &info) != 0;
}

// FILE_DIRECTORY_INFORMATION as NtQueryDirectoryFile fills it.
struct DirectoryInformation {
    ULONG nextEntryOffset;
    ULONG fileIndex;
    LARGE_INTEGER creationTime;
    LARGE_INTEGER lastAccessTime;
    LARGE_INTEGER lastWriteTime;
    LARGE_INTEGER changeTime;
    LARGE_INTEGER endOfFile;
    LARGE_INTEGER allocationSize;
    ULONG fileAttributes;
    ULONG fileNameLength;
    WCHAR fileName[1];
};
constexpr auto fileDirectoryInformation = static_cast<FILE_INFORMATION_CLASS>(1);

bool volumeSize(HANDLE handle, VolumeSize& out) noexcept {
    struct {  // FILE_FS_FULL_SIZE_INFORMATION
        LARGE_INTEGER totalUnits;
        // What the caller may still use; under a quota this can be less than the units actually
        // free.
        LARGE_INTEGER callerAvailableUnits;
        LARGE_INTEGER actualAvailableUnits;
        ULONG sectorsPerUnit;
        ULONG bytesPerSector;
    } size{};
    constexpr ULONG fileFsFullSizeInformation = 7;
    IO_STATUS_BLOCK io{};
    // A negative count is refused too, as the cast below would make it enormous. On failure `out`
    // is left untouched.
    if (table().ntQueryVolumeInformationFile(handle, &io, &size, sizeof size,
                                             fileFsFullSizeInformation) < 0 ||
        size.callerAvailableUnits.QuadPart < 0)
        return false;
    // Widened before multiplying, so the product is formed in 64 bits: 8 sectors of 512 bytes give
    // 4096.
    out.unitBytes = static_cast<std::uint64_t>(size.sectorsPerUnit) * size.bytesPerSector;
    out.callerAvailableUnits = static_cast<std::uint64_t>(size.callerAvailableUnits.QuadPart);
    return true;
}

// The entry as the directory lists it, through a listing of this one name
// on a handle of its own (the name a listing takes is fixed by its first
// query). An open with FILE_OPEN_REPARSE_POINT would show a reparse point
// on Windows too, but Wine follows a Linux link even then, while its listing
// reports the link; names with wildcard characters are no valid names.
Kind kindAt(HANDLE directory, std::wstring_view name) noexcept {
    // The characters <, > and " also act as wildcards in a listing; with any wildcard the first
    // entry that happens to match would be described.
    if (name.empty() || name == L"." || name == L".." ||
        name.find_first_of(L"\\/:*?<>\"") != std::wstring_view::npos || name.size() > 32767)
        return Kind::Unknown;
    const Opened own = openRelative(directory, L"", FILE_LIST_DIRECTORY, 0, shareAll, FILE_OPEN,
                                    FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT);
    if (!own) return Kind::Unknown;
    UNICODE_STRING text{};
    text.Buffer = const_cast<PWSTR>(name.data());
    text.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    text.MaximumLength = text.Length;
    // Aligned for the 64-bit fields read through the cast below, with room after the structure for
    // the name the system writes there.
    alignas(8) unsigned char buffer[sizeof(DirectoryInformation) + 520 * sizeof(wchar_t)];
    IO_STATUS_BLOCK io{};
    // The first TRUE asks for a single entry, the second starts the listing from the beginning.
    const NTSTATUS status =
        table().ntQueryDirectoryFile(own.handle, nullptr, nullptr, nullptr, &io, buffer,
                                     sizeof buffer, fileDirectoryInformation, TRUE, &text, TRUE);
    // Closed before the status is examined, so every return below has released it. The error is in
    // `status`, which closing cannot change.
    closeQuietly(own.handle);
    if (status < 0) {
        const DWORD error = errorOf(status);
        // ERROR_NO_MORE_FILES is tested by itself because failure() would class it as Other.
        // Anything else that fails, such as denied access, is Unknown: absence is not claimed
        // without proof.
        return error == ERROR_NO_MORE_FILES || failure(error) == Failure::Missing ? Kind::Missing
                                                                                   : Kind::Unknown;
    }
    return kindOf(reinterpret_cast<const DirectoryInformation*>(buffer)->fileAttributes);
}

HANDLE handleOf(NativeHandle handle) noexcept { return reinterpret_cast<HANDLE>(handle); }

void closeQuietly(HANDLE handle) noexcept {
    // Both values mean no handle: CreateFileW fails with INVALID_HANDLE_VALUE, while openRelative
    // leaves null.
    if (handle != INVALID_HANDLE_VALUE && handle != nullptr) table().closeHandle(handle);
}

// The error is passed in, so the caller can save it before cleanup replaces the thread's last
// error.
[[noreturn]] void raise(const char* what, const fs::path& path, DWORD error) {
    throw fs::filesystem_error(what, path,
                               std::error_code(static_cast<int>(error), std::system_category()));
}

}  // namespace windows

}  // namespace kelvaris::update::platform
