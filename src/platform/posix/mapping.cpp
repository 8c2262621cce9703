// POSIX layer: mapped files (Mapping). A shared mapping, so that written
// pages are the file's own pages and dropped pages come back from it.
//
// POSIX only: this file uses only what POSIX defines; dropping pages is one
// of the additions of posix/linux.cpp.
#include <sys/mman.h>

#include <cerrno>
#include <limits>

#include "base/failure.hpp"
#include "platform/internal.hpp"
#include "platform/posix/system_calls.hpp"

namespace kelvaris::update::platform {

using detail::fail;
using detail::require;

class MappingAccess {
public:
    static Mapping make(const File& file, std::uint64_t size, int protection) {
        if (size == 0) return Mapping();
        require(size <= std::numeric_limits<std::size_t>::max() &&
                    size <= static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()),
                "file_map");
        void* data = posix::systemCalls().mmap(nullptr, static_cast<std::size_t>(size), protection,
                                               MAP_SHARED, static_cast<int>(file.handle()), 0);
        require(data != MAP_FAILED, "file_map");
        return Mapping(static_cast<std::uint8_t*>(data), static_cast<std::size_t>(size), noHandle);
    }
};

Mapping Mapping::read(const File& file) {
    return MappingAccess::make(file, file.size(), PROT_READ);
}

Mapping Mapping::write(File& file, std::uint64_t size) {
    require(size <= static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()), "file_write");
    const int fd = static_cast<int>(file.handle());
    posix::check(posix::retry([&] {
                     return posix::systemCalls().ftruncate(fd, static_cast<off_t>(size));
                 }) == 0,
                 "file_write");
    if (size > 0) {
        // Blocks are reserved now: a write fault into a sparse page of a full
        // volume would end the process instead of failing a call. A file
        // system that cannot reserve (EINVAL, EOPNOTSUPP) is written as it
        // comes.
        const int error = posix::systemCalls().posixFallocate(fd, 0, static_cast<off_t>(size));
        if (error != 0 && error != EINVAL && error != EOPNOTSUPP) {
            errno = error;
            posix::check(false, "file_write");
        }
    }
    return MappingAccess::make(file, size, PROT_READ | PROT_WRITE);
}

void unmapView(std::uint8_t* data, std::size_t size, NativeHandle) noexcept {
    if (data) posix::systemCalls().munmap(data, size);
}

void Mapping::release() noexcept {
    if (data_) posix::dropPages(data_, size_);
}

}  // namespace kelvaris::update::platform
