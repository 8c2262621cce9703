// Number syntax, digest syntax, the character set and the line reader shared
// by the manifest and the store's state record.
#include "verification/text.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace kelvaris::update::detail {

namespace {

constexpr std::size_t maxNumberDigits = 20;
constexpr std::size_t hashDigits = 64;

// Both checks below run over every byte of a manifest of up to 512 KiB.
// They have no early exit and no branch, so the compiler can vectorise them.
bool hexDigits(std::string_view text) {
    unsigned char bad = 0;
    for (char c : text) {
        const auto digit = static_cast<unsigned char>(c - '0');
        const auto letter = static_cast<unsigned char>(c - 'a');
        bad |= static_cast<unsigned char>((digit > 9) & (letter > 5));
    }
    return bad == 0;
}

bool portableBytes(std::string_view bytes) {
    unsigned char bad = 0;
    for (char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        const auto printable = static_cast<unsigned char>(byte - 32);
        bad |= static_cast<unsigned char>((printable > 94) & (byte != '\t') & (byte != '\n'));
    }
    return bad == 0;
}

}  // namespace

std::uint64_t number(std::string_view text, Code code) {
    require(!text.empty() && text.size() <= maxNumberDigits, code);
    require(text.size() == 1 || text.front() != '0', code);
    constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    for (char c : text) {
        require(c >= '0' && c <= '9', code);
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // value * 10 + digit must not exceed the largest 64-bit value.
        require(value <= (largest - digit) / 10, code);
        value = value * 10 + digit;
    }
    return value;
}

bool isHash(std::string_view text) { return text.size() == hashDigits && hexDigits(text); }

void portableText(std::string_view bytes) { require(portableBytes(bytes), "format_ascii"); }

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
