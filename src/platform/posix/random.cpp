// POSIX layer: the system's random source. Every call goes through the table.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/failure.hpp"
#include "platform/posix/system_calls.hpp"

namespace kelvaris::update::platform {

using namespace posix;

void randomBytes(std::span<std::uint8_t> bytes) {
    if (bytes.empty() || drawRandom(bytes)) return;
    // /dev/urandom is trusted only as the character device it is: a regular
    // file or anything else put there would answer bytes somebody chose.
    const Descriptor source(retry([] {
        return systemCalls().open("/dev/urandom", O_RDONLY | O_CLOEXEC | O_NOCTTY, 0);
    }));
    struct stat status {};
    detail::require(source && systemCalls().fstat(source.get(), &status) == 0 &&
                        S_ISCHR(status.st_mode),
                    "crypto_random");
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = retry([&] {
            return systemCalls().read(source.get(), bytes.data() + filled, bytes.size() - filled);
        });
        detail::require(got > 0, "crypto_random");
        filled += static_cast<std::size_t>(got);
    }
}

}  // namespace kelvaris::update::platform
