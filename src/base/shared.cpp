/*
 * Provides the stateless helpers the other layers build on: raising a coded failure, converting
 * bytes to and from hexadecimal, and reading the clock.
 */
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
        // High four bits first: 0xAF gives "a", then "f".
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

bool fromHex(std::string_view text, std::span<std::uint8_t> out) {
    if (text.size() != 2 * out.size()) return false;
    const auto value = [](char c) {
        // Upper-case digits yield -1 too, so each byte has just one accepted spelling.
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int high = value(text[2 * i]);
        const int low = value(text[2 * i + 1]);
        // Pairs before the bad one are already written to out.
        if (high < 0 || low < 0) return false;
        out[i] = static_cast<std::uint8_t>(16 * high + low);
    }
    return true;
}

std::uint64_t wallClock(Code code) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    // Must precede the cast, which would turn a time before 1970 into a huge positive number.
    require(seconds > 0, code);
    return static_cast<std::uint64_t>(seconds);
}

}  // namespace detail
}  // namespace kelvaris::update
