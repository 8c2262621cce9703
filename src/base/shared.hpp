// What the verification, the platform layer and the store all need and none
// of them owns: hexadecimal digits of bytes and the wall clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/failure.hpp"

namespace kelvaris::update::detail {

// 2 * count lower-case hexadecimal digits of bytes.
std::string hex(const std::uint8_t* bytes, std::size_t count);
// The bytes of exactly 2 * out.size() lower-case hexadecimal digits into
// out; false for any other text (out then holds no meaning).
bool fromHex(std::string_view text, std::span<std::uint8_t> out);
// Whole seconds since the Unix epoch from the wall clock; `code` unless above
// zero.
std::uint64_t wallClock(Code code);

}  // namespace kelvaris::update::detail
