// The Windows layer's private seam: every Win32 and NT call it makes on files,
// directories and processes goes through one table, so tests can make any call
// fail on demand (with ERROR_DISK_FULL, STATUS_ACCESS_DENIED, ...). The live
// table starts out pointing at the real calls; resetSystemCalls() restores
// them.
//
// Calls made directly, not through the table, and why:
//   - MultiByteToWideChar, WideCharToMultiByte (paths.cpp): text conversion,
//     no file system is asked;
//   - GetLastError: reads the error of the table's call just made;
//   - GetModuleHandleW, GetProcAddress, RtlNtStatusToDosError (calls.cpp):
//     finding ntdll's entries for the table and converting its answers;
//   - SHGetKnownFolderPath, CoTaskMemFree, GetStdHandle, GetConsoleMode,
//     GetConsoleProcessList, GetNumberOfConsoleInputEvents,
//     GetConsoleScreenBufferInfo, FlushConsoleInputBuffer, ReadConsoleInputW,
//     _setmode, SetConsoleCtrlHandler and the event calls of the console
//     handler (process.cpp): the process's own settings and console, which a
//     test replaces through the environment or the console, not by a failure;
//   - AddVectoredExceptionHandler (mapping.cpp): the guard's handler of
//     in-page errors, installed once for the process;
//   - BCryptGenRandom (random.cpp): the system's random source, asked of no
//     file system and failing only when the system itself cannot draw.
#pragma once

#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0A00
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winternl.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.hpp"

namespace kelvaris::update::platform {

// Makes Directory and File objects from handles; the layer's own door into
// their private constructors.
class DirectoryAccess {
public:
    static Directory directory(HANDLE handle, fs::path path) {
        return Directory(reinterpret_cast<NativeHandle>(handle), std::move(path));
    }
    static File file(HANDLE handle) { return File(reinterpret_cast<NativeHandle>(handle)); }
};

namespace windows {

using NtCreateFileCall = NTSTATUS(NTAPI*)(PHANDLE handle, ACCESS_MASK access,
                                          POBJECT_ATTRIBUTES attributes, PIO_STATUS_BLOCK status,
                                          PLARGE_INTEGER allocation, ULONG fileAttributes,
                                          ULONG share, ULONG disposition, ULONG options,
                                          PVOID extended, ULONG extendedLength);

using NtSetInformationFileCall = NTSTATUS(NTAPI*)(HANDLE handle, PIO_STATUS_BLOCK status,
                                                  PVOID information, ULONG length,
                                                  FILE_INFORMATION_CLASS kind);

using NtQueryDirectoryFileCall = NTSTATUS(NTAPI*)(HANDLE directory, HANDLE event, PVOID apc,
                                                  PVOID apcContext, PIO_STATUS_BLOCK status,
                                                  PVOID information, ULONG length,
                                                  FILE_INFORMATION_CLASS kind, BOOLEAN single,
                                                  PUNICODE_STRING name, BOOLEAN restart);

using NtQueryVolumeInformationFileCall = NTSTATUS(NTAPI*)(HANDLE handle, PIO_STATUS_BLOCK status,
                                                          PVOID information, ULONG length,
                                                          ULONG kind);

struct SystemCalls {
    // Opens relative to a directory handle (OBJECT_ATTRIBUTES.RootDirectory).
    NtCreateFileCall ntCreateFile;
    // Renames relative to a directory handle (FILE_RENAME_INFORMATION's
    // RootDirectory).
    NtSetInformationFileCall ntSetInformationFile;
    // One entry of a directory by its name, as the listing has it (a
    // reparse point as itself).
    NtQueryDirectoryFileCall ntQueryDirectoryFile;
    // The size and free space of the volume that holds an open handle.
    NtQueryVolumeInformationFileCall ntQueryVolumeInformationFile;
    HANDLE(WINAPI* createFileW)(LPCWSTR name, DWORD access, DWORD share,
                                LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                                HANDLE templateFile);
    BOOL(WINAPI* closeHandle)(HANDLE handle);
    BOOL(WINAPI* readFile)(HANDLE handle, LPVOID buffer, DWORD count, LPDWORD got,
                           LPOVERLAPPED overlapped);
    BOOL(WINAPI* writeFile)(HANDLE handle, LPCVOID buffer, DWORD count, LPDWORD put,
                            LPOVERLAPPED overlapped);
    BOOL(WINAPI* flushFileBuffers)(HANDLE handle);
    BOOL(WINAPI* getFileInformationByHandle)(HANDLE handle, LPBY_HANDLE_FILE_INFORMATION info);
    BOOL(WINAPI* getFileInformationByHandleEx)(HANDLE handle, FILE_INFO_BY_HANDLE_CLASS kind,
                                               LPVOID buffer, DWORD size);
    BOOL(WINAPI* setFileInformationByHandle)(HANDLE handle, FILE_INFO_BY_HANDLE_CLASS kind,
                                             LPVOID buffer, DWORD size);
    DWORD(WINAPI* getFileType)(HANDLE handle);
    BOOL(WINAPI* setFilePointerEx)(HANDLE handle, LARGE_INTEGER distance, PLARGE_INTEGER moved,
                                   DWORD method);
    BOOL(WINAPI* getVolumeInformationByHandleW)(HANDLE handle, LPWSTR name, DWORD nameSize,
                                                LPDWORD serial, LPDWORD componentLength,
                                                LPDWORD flags, LPWSTR fileSystem,
                                                DWORD fileSystemSize);
    BOOL(WINAPI* deviceIoControl)(HANDLE handle, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
                                  DWORD outSize, LPDWORD returned, LPOVERLAPPED overlapped);
    DWORD(WINAPI* getFileAttributesW)(LPCWSTR name);
    BOOL(WINAPI* createProcessW)(LPCWSTR application, LPWSTR commandLine,
                                 LPSECURITY_ATTRIBUTES processSecurity,
                                 LPSECURITY_ATTRIBUTES threadSecurity, BOOL inheritHandles,
                                 DWORD flags, LPVOID environment, LPCWSTR directory,
                                 LPSTARTUPINFOW startup, LPPROCESS_INFORMATION information);
    DWORD(WINAPI* waitForSingleObject)(HANDLE handle, DWORD milliseconds);
    BOOL(WINAPI* getExitCodeProcess)(HANDLE process, LPDWORD code);
    // Mapped files (Mapping). VirtualUnlock of pages that are not locked
    // takes them out of the working set.
    HANDLE(WINAPI* createFileMappingW)(HANDLE file, LPSECURITY_ATTRIBUTES security,
                                       DWORD protection, DWORD sizeHigh, DWORD sizeLow,
                                       LPCWSTR name);
    LPVOID(WINAPI* mapViewOfFile)(HANDLE section, DWORD access, DWORD offsetHigh,
                                  DWORD offsetLow, SIZE_T size);
    BOOL(WINAPI* flushViewOfFile)(LPCVOID address, SIZE_T size);
    BOOL(WINAPI* unmapViewOfFile)(LPCVOID address);
    BOOL(WINAPI* virtualUnlock)(LPVOID address, SIZE_T size);
};
SystemCalls& systemCalls();
void resetSystemCalls();

// What a Windows error means to this library: the one place that reads
// Win32 error numbers and NTSTATUS values.
// Full: the volume, or the user's quota on it, has no room left.
enum class Failure { Missing, Exists, Link, NotDirectory, Busy, Full, Other };
Failure failure(DWORD error) noexcept;
// True when the last error this thread's failure() mapped was Busy: another
// process holding the file for a moment (retryWhileHeld).
bool lastFailureHeld() noexcept;
// The Win32 error number of an NTSTATUS.
DWORD errorOf(NTSTATUS status) noexcept;

// Fails with `code`, or with "disk_space" when `error` says the volume is
// full: a caller can then tell a disk that needs room from one that failed.
[[noreturn]] void failWritten(DWORD error, Code code);
// Passes when ok; else fails as failWritten with the calling thread's last
// error, so it must follow the failed call directly.
void requireWritten(bool ok, Code code);

// An open through ntCreateFile: the handle (INVALID_HANDLE_VALUE on failure),
// the status and, on success, whether the entry was created.
struct Opened {
    HANDLE handle = INVALID_HANDLE_VALUE;
    NTSTATUS status = 0;
    bool created = false;

    explicit operator bool() const noexcept { return handle != INVALID_HANDLE_VALUE; }
    DWORD error() const noexcept { return errorOf(status); }
};

// Opens `name` (one level, no separators; empty: `directory` itself) directly
// in `directory`, case-insensitively as Windows names go, for synchronous
// I/O. A name that is not a single plain level is refused without a call.
Opened openRelative(HANDLE directory, std::wstring_view name, ACCESS_MASK access,
                    ULONG attributes, ULONG share, ULONG disposition, ULONG options) noexcept;

// A directory handle: list, traverse, read attributes. Others may read,
// write and delete inside it, and rename or remove it too: the held handle
// keeps reaching the same directory whatever its name becomes.
constexpr ACCESS_MASK directoryAccess =
    FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
constexpr ULONG shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The same file or directory once more, through a handle of its own with
// `access` (an empty name relative to the handle, as ReOpenFile does).
Opened reopenHandle(HANDLE handle, ACCESS_MASK access, ULONG options) noexcept;

// Renames the entry open at `entry` (opened with DELETE) to `name` directly
// in `directory`, replacing an existing file only with `replace`. Answers the
// Win32 error, ERROR_SUCCESS when renamed.
DWORD renameInto(HANDLE entry, HANDLE directory, std::wstring_view name,
                 Existing existing) noexcept;
// Gives the file open at `entry` one more name, `name` directly in
// `directory`, never replacing an existing entry. Answers the Win32 error,
// ERROR_SUCCESS when linked.
DWORD linkInto(HANDLE entry, HANDLE directory, std::wstring_view name) noexcept;

// The kind of an entry from its attributes; any reparse point is a Link.
Kind kindOf(DWORD attributes) noexcept;
// The entry `name` directly in `directory`, never followed.
Kind kindAt(HANDLE directory, std::wstring_view name) noexcept;
// The attributes of an open handle; false when they cannot be read.
bool attributesOf(HANDLE handle, BY_HANDLE_FILE_INFORMATION& info) noexcept;

// The allocation unit of the volume holding an open handle and the units
// available to the caller, which respect the user's disk quota (as
// GetDiskFreeSpaceExW's bytes available to the caller do).
struct VolumeSize {
    std::uint64_t unitBytes = 0;
    std::uint64_t callerAvailableUnits = 0;
};
// False when the volume cannot say.
bool volumeSize(HANDLE handle, VolumeSize& out) noexcept;

// Text forms: UTF-8 names of the interface to UTF-16 and back. Invalid UTF-8
// is "local_windows_path".
std::wstring wide(std::string_view utf8);
std::string narrow(std::wstring_view utf16);
// The '/'-separated names of a relative path as UTF-16; empty names
// (repeated or trailing separators) are skipped.
std::vector<std::wstring> wideNames(std::string_view relative);

// The verbatim text handed to Win32 calls ("local_windows_path").
std::wstring nativeText(const fs::path& path);

HANDLE handleOf(NativeHandle handle) noexcept;
// Closes a handle through the seam, ignoring the answer.
void closeQuietly(HANDLE handle) noexcept;

// Owns one handle that the layer holds for a while (a level of a walk, a file
// being opened or flushed): it is closed through the seam when the scope
// ends, whatever ends it. Directory and File own theirs for good.
struct Held {
    HANDLE handle = INVALID_HANDLE_VALUE;
    Held() = default;
    explicit Held(HANDLE h) : handle(h) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { closeQuietly(handle); }
    // Hands the handle over; this object no longer closes it.
    HANDLE release() { return std::exchange(handle, INVALID_HANDLE_VALUE); }
};

// A std::filesystem error for a Win32 error number, for the few failures
// that are not turned into codes.
[[noreturn]] void raise(const char* what, const fs::path& path, DWORD error);

}  // namespace windows
}  // namespace kelvaris::update::platform
