// Number syntax, digest syntax, the character set and the line reader shared
// by the manifest and the store's state record.
#include "internal.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace kelvaris::update::detail {

namespace {

constexpr std::size_t maxNumberDigits = 20;
constexpr std::size_t hashDigits = 64;

}  // namespace

std::uint64_t number(std::string_view text) {
    require(!text.empty() && text.size() <= maxNumberDigits, "integer");
    require(text.size() == 1 || text.front() != '0', "integer");
    constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    for (char c : text) {
        require(c >= '0' && c <= '9', "integer");
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // value * 10 + digit must not exceed the largest 64-bit value.
        require(value <= (largest - digit) / 10, "integer");
        value = value * 10 + digit;
    }
    return value;
}

bool isHash(std::string_view text) {
    if (text.size() != hashDigits) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

void portableText(std::string_view bytes) {
    for (char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        require(byte == '\t' || byte == '\n' || (byte >= 32 && byte <= 126), "format_ascii");
    }
}

std::string_view Lines::next() {
    require(at < bytes.size(), "format_line");
    const std::size_t feed = bytes.find('\n', at);
    require(feed != std::string_view::npos, "format_line");
    const std::string_view line = bytes.substr(at, feed - at);
    at = feed + 1;
    return line;
}

std::string Lines::value(std::string_view name) {
    const std::string_view line = next();
    require(line.size() > name.size() && line.starts_with(name) && line[name.size()] == '\t',
            "format_field");
    const std::string_view rest = line.substr(name.size() + 1);
    require(rest.find('\t') == std::string_view::npos, "format_field");
    return std::string(rest);
}

void Lines::end() {
    const std::string_view line = next();
    require(line == "end" && at == bytes.size(), "format_end");
}

}  // namespace kelvaris::update::detail
