// What the verification, the platform layer and the store all need and none
// of them owns: hexadecimal digits of bytes and the wall clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/failure.hpp"

namespace kelvaris::update::detail {

// 2 * count lower-case hexadecimal digits of bytes.
std::string hex(const std::uint8_t* bytes, std::size_t count);
// Whole seconds since the Unix epoch from the wall clock; `code` unless above
// zero.
std::uint64_t wallClock(Code code);

}  // namespace kelvaris::update::detail
