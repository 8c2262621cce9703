#include "base/shared.hpp"

#include <chrono>

namespace kelvaris::update {

Error::~Error() = default;

namespace detail {

void fail(Code code, Error::Detail detail) { throw Error(code.text(), detail); }

std::string hex(const std::uint8_t* bytes, std::size_t count) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

std::uint64_t wallClock(Code code) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    require(seconds > 0, code);
    return static_cast<std::uint64_t>(seconds);
}

}  // namespace detail
}  // namespace kelvaris::update
