// The library's error codes as a checked type: a Code is made from a string
// literal at compile time, and only from one listed in codes.def, so a code
// that is misspelt or not listed does not compile. what() of the Error raised
// with a Code is exactly its text.
#pragma once

#include <string_view>

namespace kelvaris::update::detail {

inline constexpr std::string_view listedCodes[] = {
#define KELVARIS_CODE(name) #name,
#include "codes.def"
#undef KELVARIS_CODE
};

// Never defined as constexpr: reaching it while a Code is made at compile
// time is what makes an unlisted code a compile error.
void unlistedErrorCode();

class Code {
public:
    consteval Code(const char* text) : text_(text) {
        for (const std::string_view listed : listedCodes)
            if (listed == text) return;
        unlistedErrorCode();
    }
    const char* text() const noexcept { return text_; }

private:
    const char* text_;
};

}  // namespace kelvaris::update::detail
