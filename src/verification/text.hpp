// The text rules shared by the manifest, the store's state record and the
// fetch's hints: canonical numbers, digest syntax, the character set and a
// reader of line-feed terminated lines (text.cpp).
#pragma once

#include "base/failure.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelvaris::update::detail {

// Canonical unsigned decimal: 1 to 20 digits, no leading zero except "0"
// itself, fits 64 bits. Fails `code` ("integer" in manifests and state files).
std::uint64_t number(std::string_view text, Code code = "integer");
// Exactly 64 characters of 0-9 and a-f.
bool isHash(std::string_view text);
// Fails "format_ascii" unless every byte is tab, line feed or 32-126.
void portableText(std::string_view bytes);

// Reads line-feed terminated lines from a text held elsewhere.
struct Lines {
    std::string_view bytes;
    std::size_t at = 0;

    std::string_view next();                  // "format_line"
    std::string value(std::string_view name);  // "format_field"
    void end();                               // "format_end"
};

}  // namespace kelvaris::update::detail
