// Windows layer: mapped files (Mapping). A section over the file and one view
// of it; written pages are the file's own cached pages. A page the device
// could not read is an in-page error (EXCEPTION_IN_PAGE_ERROR); the guard
// turns it into a failure. (Windows refuses to cut short a file that has a
// mapped view, so that is not how a page vanishes here.)
#include "platform/windows/system_calls.hpp"

#include <limits>

#include "base/failure.hpp"
#include "platform/internal.hpp"

namespace kelvaris::update::platform {

using detail::fail;
using detail::require;

namespace {

// Where a guard on this thread resumes after an in-page error, if one runs
// (a buffer of __builtin_setjmp: it restores the registers and jumps,
// unwinding nothing).
struct Recovery {
    void* point[5];
};
thread_local Recovery* recovery = nullptr;

// Runs in place of the access that failed, on the thread's stack below the
// faulting frame, as if called there: the handler itself has returned, so
// the jump leaves nothing of the system's dispatch behind.
[[noreturn]] void resume() noexcept { __builtin_longjmp(recovery->point, 1); }

// Every other exception, and an in-page error outside a guard, goes on to
// the handlers after this one as if it were not there. The code is judged
// before the thread's guard is looked at.
LONG CALLBACK onException(EXCEPTION_POINTERS* exception) {
    if (exception->ExceptionRecord->ExceptionCode != EXCEPTION_IN_PAGE_ERROR || !recovery)
        return EXCEPTION_CONTINUE_SEARCH;
    CONTEXT& context = *exception->ContextRecord;
    context.Rsp = ((context.Rsp - 256) & ~DWORD64{15}) - 8;  // aligned as after a call
    context.Rip = reinterpret_cast<DWORD64>(&resume);
    return EXCEPTION_CONTINUE_EXECUTION;
}

}  // namespace

void Mapping::guard(void (*step)(void* context) noexcept, void* context) {
    // Installed once for the process, first in line, and kept: other
    // threads may be in a guard at any time.
    static const bool installed = AddVectoredExceptionHandler(1, onException) != nullptr;
    require(installed, "file_map");
    Recovery here;
    Recovery* const outer = recovery;
    if (__builtin_setjmp(here.point) != 0) {
        recovery = outer;
        fail("file_map");
    }
    recovery = &here;
    step(context);
    recovery = outer;
}

class MappingAccess {
public:
    static Mapping make(const File& file, std::uint64_t size, DWORD protection, DWORD access) {
        if (size == 0) return Mapping();
        require(size <= std::numeric_limits<SIZE_T>::max(), "file_map");
        const HANDLE section = windows::systemCalls().createFileMappingW(
            windows::handleOf(file.handle()), nullptr, protection,
            static_cast<DWORD>(size >> 32), static_cast<DWORD>(size & 0xffffffffu), nullptr);
        require(section != nullptr, "file_map");
        void* data = windows::systemCalls().mapViewOfFile(section, access, 0, 0,
                                                          static_cast<SIZE_T>(size));
        if (!data) {
            windows::systemCalls().closeHandle(section);
            fail("file_map");
        }
        return Mapping(static_cast<std::uint8_t*>(data), static_cast<std::size_t>(size),
                       reinterpret_cast<NativeHandle>(section));
    }
};

Mapping Mapping::read(const File& file) {
    return MappingAccess::make(file, file.size(), PAGE_READONLY, FILE_MAP_READ);
}

Mapping Mapping::write(File& file, std::uint64_t size) {
    require(size <= static_cast<std::uint64_t>(std::numeric_limits<LONGLONG>::max()), "file_write");
    // Setting the end of file allocates its clusters on NTFS, so a full
    // volume fails here and never as an in-page error of a write.
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    windows::requireWritten(windows::systemCalls().setFileInformationByHandle(
                                windows::handleOf(file.handle()), FileEndOfFileInfo, &end,
                                sizeof end) != 0,
                            "file_write");
    return MappingAccess::make(file, size, PAGE_READWRITE, FILE_MAP_WRITE);
}

void unmapView(std::uint8_t* data, std::size_t, NativeHandle section) noexcept {
    if (!data) return;
    // Pages written through a view reach the file, and its last write time,
    // when the system writes them; flushed here, the file is what it will
    // stay once the view is gone, so its identity taken next holds.
    windows::systemCalls().flushViewOfFile(data, 0);
    windows::systemCalls().unmapViewOfFile(data);
    windows::systemCalls().closeHandle(windows::handleOf(section));
}

void Mapping::release() noexcept {
    if (data_) windows::systemCalls().virtualUnlock(data_, size_);
}

}  // namespace kelvaris::update::platform
