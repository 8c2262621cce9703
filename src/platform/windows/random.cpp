// Windows layer: the system's random source, the system-preferred generator
// of CNG (the one Windows itself draws keys from).
#include "platform/windows/system_calls.hpp"

#include <bcrypt.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/failure.hpp"

namespace kelvaris::update::platform {

void randomBytes(std::span<std::uint8_t> bytes) {
    // The call counts in ULONG: a larger span is drawn in pieces.
    constexpr std::size_t mostPerCall = std::size_t{1} << 30;
    while (!bytes.empty()) {
        const std::size_t count = std::min(bytes.size(), mostPerCall);
        const NTSTATUS status = BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(count),
                                                BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        detail::require(BCRYPT_SUCCESS(status), "crypto_random");
        bytes = bytes.subspan(count);
    }
}

}  // namespace kelvaris::update::platform
