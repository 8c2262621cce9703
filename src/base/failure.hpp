// How every layer of the library fails: an Error whose what() is exactly one
// code of codes.def. The lowest layer: it depends on nothing but the public
// Error type.
#pragma once

#include <kelvaris/update.hpp>

#include <string_view>

#include "codes.hpp"

namespace kelvaris::update::detail {

// Every failure of the library is raised through these two, with a code
// listed in codes.def.
[[noreturn]] void fail(Code code, Error::Detail detail = Error::Detail::None);
inline void require(bool condition, Code code, Error::Detail detail = Error::Detail::None) {
    if (!condition) fail(code, detail);
}
// True when error carries code.
inline bool hasCode(const Error& error, Code code) {
    return std::string_view(error.what()) == code.text();
}

}  // namespace kelvaris::update::detail
