// Windows layer: mapped files (Mapping). A section over the file and one view
// of it; written pages are the file's own cached pages.
#include "platform/windows/system_calls.hpp"

#include <limits>

#include "base/failure.hpp"
#include "platform/internal.hpp"

namespace kelvaris::update::platform {

using detail::fail;
using detail::require;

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
