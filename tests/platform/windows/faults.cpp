// The fault shim of tests/platform/faults.hpp on the Windows layer's
// system-call table: the operations are its Win32 and NT calls, the failures
// Win32 error numbers (set as the last error) and NTSTATUS values.
#include "platform/windows/system_calls.hpp"

#include <vector>

#include "platform/faults.hpp"

namespace kelvaris::testing::faults {

namespace windows = update::platform::windows;
using detail::Trigger;

namespace {

// One plan per operation, indexed by the value of Op. It sits at namespace scope, like the flags
// and the saved table below, because the wrappers capture nothing and can reach only such state.
Trigger triggers[operationCount];
bool oneByteWrites = false;
bool readOnlyRefused = false;
// The table as it was before the wrappers went in. They reach the system through this copy; going
// through systemCalls() would lead them back into themselves.
windows::SystemCalls live{};

Trigger& trigger(Op op) { return triggers[static_cast<int>(op)]; }

// One form of a failure: its Win32 error, its NTSTATUS and their names.
struct Spelling {
    DWORD error;
    DWORD status;
    const char* name;
};

constexpr DWORD errorDiskQuotaExceeded = 1295;  // not in the toolchain's headers

// Each failure's forms, the first the usual one.
std::vector<Spelling> spellingsOf(Why why) {
    switch (why) {
        case Why::Full:
            // Both forms share one NTSTATUS, so the second differs from the first only for Win32
            // operations.
            return {{ERROR_DISK_FULL, 0xC000007F, "ERROR_DISK_FULL / STATUS_DISK_FULL"},
                    {ERROR_HANDLE_DISK_FULL, 0xC000007F,
                     "ERROR_HANDLE_DISK_FULL / STATUS_DISK_FULL"}};
        case Why::Quota:
            return {{errorDiskQuotaExceeded, 0xC0000802,
                     "ERROR_DISK_QUOTA_EXCEEDED / STATUS_DISK_QUOTA_EXCEEDED"}};
        case Why::Io:
            return {{ERROR_IO_DEVICE, 0xC0000185, "ERROR_IO_DEVICE / STATUS_IO_DEVICE_ERROR"}};
        case Why::Denied:
            return {{ERROR_ACCESS_DENIED, 0xC0000022,
                     "ERROR_ACCESS_DENIED / STATUS_ACCESS_DENIED"}};
        case Why::NoLinks:
            return {{ERROR_NOT_SUPPORTED, 0xC00000BB,
                     "ERROR_NOT_SUPPORTED / STATUS_NOT_SUPPORTED"}};
        case Why::BadRequest:
            return {{ERROR_INVALID_FUNCTION, 0xC0000010,
                     "ERROR_INVALID_FUNCTION / STATUS_INVALID_DEVICE_REQUEST"}};
        case Why::OtherVolume:
            return {{ERROR_NOT_SAME_DEVICE, 0xC00000D4,
                     "ERROR_NOT_SAME_DEVICE / STATUS_NOT_SAME_DEVICE"}};
        case Why::TooManyLinks:
            return {{ERROR_TOO_MANY_LINKS, 0xC0000265,
                     "ERROR_TOO_MANY_LINKS / STATUS_TOO_MANY_LINKS"}};
    }
    return {{ERROR_IO_DEVICE, 0xC0000185, "ERROR_IO_DEVICE / STATUS_IO_DEVICE_ERROR"}};
}

Spelling planned(Op op) {
    const Trigger& t = trigger(op);
    const std::vector<Spelling> all = spellingsOf(t.why);
    // A spelling past the end falls back to the first form, and a negative one does too, since the
    // cast makes it huge. Why::Quota has one form, so spelling 1 gives index 0.
    return all[static_cast<std::size_t>(t.spelling) < all.size() ? t.spelling : 0];
}

// True, with the last error set, when this call of a Win32 operation fails.
bool failsWin32(Op op) {
    if (!trigger(op).fire()) return false;
    ::SetLastError(planned(op).error);
    return true;
}

// The NTSTATUS of this call of an NT operation; 0 when it goes ahead.
NTSTATUS failsNt(Op op) {
    // Zero can mean "go ahead" because no status in spellingsOf is zero.
    if (!trigger(op).fire()) return 0;
    // NTSTATUS is signed: 0xC000007F turns negative here, which is how callers tell a failure.
    return static_cast<NTSTATUS>(planned(op).status);
}

constexpr int fileRenameInformation = 10;
constexpr int fileLinkInformation = 11;
constexpr NTSTATUS statusAccessDenied = static_cast<NTSTATUS>(0xC0000022);

}  // namespace

// The table must be copied to live before any entry is replaced. Only one Faults may live at a
// time: a second would copy the wrappers into live, and each would then call itself without end.
Faults::Faults() {
    for (Trigger& t : triggers) t = Trigger{};
    oneByteWrites = readOnlyRefused = false;
    windows::SystemCalls& calls = windows::systemCalls();
    live = calls;
    calls.ntCreateFile = [](PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                            PIO_STATUS_BLOCK status, PLARGE_INTEGER allocation,
                            ULONG fileAttributes, ULONG share, ULONG disposition, ULONG options,
                            PVOID extended, ULONG extendedLength) -> NTSTATUS {
        // Plain opens do not consult the Create plan, so they use up none of its skipped calls.
        if (disposition != FILE_OPEN)
            if (const NTSTATUS failed = failsNt(Op::Create)) return failed;
        const NTSTATUS opened =
            live.ntCreateFile(handle, access, attributes, status, allocation, fileAttributes,
                              share, disposition, options, extended, extendedLength);
        // Windows refuses it; Wine run by root opens it.
        BY_HANDLE_FILE_INFORMATION info{};
        // Checked after the real open, as the attributes are read through the new handle. A file
        // created by this very call is exempt, so a new read-only file can still be filled through
        // its first handle. Directories are exempt because the same access bits mean adding
        // entries there.
        if (readOnlyRefused && opened >= 0 && (access & (FILE_WRITE_DATA | FILE_APPEND_DATA)) &&
            status->Information != FILE_CREATED &&
            live.getFileInformationByHandle(*handle, &info) &&
            (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) &&
            !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
            // Closed through live, so that this close does not consult the Close plan.
            live.closeHandle(*handle);
            *handle = nullptr;
            return statusAccessDenied;
        }
        return opened;
    };
    calls.createFileW = [](LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                           DWORD disposition, DWORD flags, HANDLE templateFile) -> HANDLE {
        // Shares the Create plan with ntCreateFile, so skipped calls are counted over both.
        if (disposition != OPEN_EXISTING && failsWin32(Op::Create)) return INVALID_HANDLE_VALUE;
        return live.createFileW(name, access, share, security, disposition, flags, templateFile);
    };
    calls.writeFile = [](HANDLE handle, LPCVOID buffer, DWORD count, LPDWORD put,
                         LPOVERLAPPED overlapped) -> BOOL {
        if (failsWin32(Op::Write)) return FALSE;
        // A write of 10 bytes puts down one and reports that through put, so the caller has to go
        // on with the other 9. Counts of 0 and 1 pass unchanged.
        return live.writeFile(handle, buffer, oneByteWrites && count > 1 ? 1 : count, put,
                              overlapped);
    };
    calls.flushFileBuffers = [](HANDLE handle) -> BOOL {
        if (failsWin32(Op::Flush)) return FALSE;
        return live.flushFileBuffers(handle);
    };
    calls.ntSetInformationFile = [](HANDLE handle, PIO_STATUS_BLOCK status, PVOID information,
                                    ULONG length, FILE_INFORMATION_CLASS kind) -> NTSTATUS {
        // Renames and links come through the same call and are told apart by the information
        // class. A planned failure returns before the system is asked, so no name changes.
        if (kind == fileRenameInformation)
            if (const NTSTATUS failed = failsNt(Op::Rename)) return failed;
        if (kind == fileLinkInformation)
            if (const NTSTATUS failed = failsNt(Op::Link)) return failed;
        return live.ntSetInformationFile(handle, status, information, length, kind);
    };
    calls.closeHandle = [](HANDLE handle) -> BOOL {
        if (trigger(Op::Close).fire()) {
            // The real close comes before SetLastError, since it could overwrite the planned
            // error.
            live.closeHandle(handle);  // released all the same
            ::SetLastError(planned(Op::Close).error);
            return FALSE;
        }
        return live.closeHandle(handle);
    };
    calls.getFileAttributesW = [](LPCWSTR name) -> DWORD {
        if (failsWin32(Op::Status)) return INVALID_FILE_ATTRIBUTES;
        return live.getFileAttributesW(name);
    };
}

// Clears the plans as well as the table, so calls() has to be read while the Faults lives.
Faults::~Faults() {
    windows::resetSystemCalls();
    for (Trigger& t : triggers) t = Trigger{};
    oneByteWrites = readOnlyRefused = false;
}

// The whole Trigger is replaced: an earlier plan for op is dropped and skip counts from here. It
// has to follow the constructor, which would clear it.
void Faults::failNext(Op op, Why why, int skip, int spelling) {
    trigger(op) = Trigger{.failAt = skip, .why = why, .spelling = spelling};
}

void Faults::failEvery(Op op, Why why) {
    trigger(op) = Trigger{.every = true, .why = why};
}

int Faults::calls(Op op) { return trigger(op).calls; }

int Faults::spellings(Why why) { return static_cast<int>(spellingsOf(why).size()); }

// Uses the same fallback as planned(), so the name matches the failure that is really given.
std::string Faults::spelled(Why why, int spelling) {
    const std::vector<Spelling> all = spellingsOf(why);
    return all[static_cast<std::size_t>(spelling) < all.size() ? spelling : 0].name;
}

void Faults::shortWrites() { oneByteWrites = true; }

// Acts on ntCreateFile only, and lasts until the Faults ends.
void Faults::refuseWritingReadOnly() { readOnlyRefused = true; }

}  // namespace kelvaris::testing::faults
