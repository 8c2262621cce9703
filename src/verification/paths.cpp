// Release path rules and policy validation. These only answer or raise a
// code; nothing here touches the file system.
#include "verification/paths.hpp"

#include "base/failure.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace kelvaris::update::detail {

namespace {

char foldByte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// Defined ahead of the path rules so that it inlines where they compare
// every short component with the device names.
bool equalFolded(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (foldByte(a[i]) != foldByte(b[i])) return false;
    return true;
}

namespace {

constexpr std::size_t maxPathBytes = 240;
constexpr std::size_t maxTokenBytes = 64;
constexpr std::size_t minKeys = 1;
constexpr std::uint64_t maxClockSkewSeconds = 3600;

constexpr bool letterOrDigit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Every byte of every listed path is looked up here.
constexpr std::array<bool, 256> componentBytes = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c)
        table[c] = letterOrDigit(static_cast<char>(c)) || c == ' ' || c == '+' || c == '-' ||
                   c == '.' || c == '_';
    return table;
}();

bool componentByte(char c) { return componentBytes[static_cast<unsigned char>(c)]; }

// Eight bytes at once, each folded as foldByte folds it: a byte below 0x80
// whose low seven bits lie from 'A' to 'Z' gets bit 0x20. Each byte's sum
// stays below 0x100, so no carry reaches its neighbour.
std::uint64_t foldWord(std::uint64_t word) {
    constexpr std::uint64_t ones = 0x0101010101010101;
    constexpr std::uint64_t high = 0x80 * ones;
    const std::uint64_t seven = word & ~high;
    const std::uint64_t fromA = seven + (0x80 - 'A') * ones;
    const std::uint64_t pastZ = seven + (0x80 - 'Z' - 1) * ones;
    const std::uint64_t upper = fromA & ~pastZ & ~word & high;
    return word | (upper >> 2);
}

// Names that a Windows file system reserves for devices, whatever follows the
// first dot and whatever the case. Only a stem of three or four bytes that
// starts as a device name does can be one; the bytes at 3 and 4 tell its
// length without looking for the dot.
bool reservedStem(std::string_view component) {
    using namespace std::string_view_literals;
    const std::size_t size = component.size();
    if (size < 3) return false;
    switch (foldByte(component[0])) {
        case 'a': case 'c': case 'l': case 'n': case 'p': break;
        default: return false;
    }
    const bool three = size == 3 || component[3] == '.';
    if (!three && size != 4 && component[4] != '.') return false;
    const std::string_view stem = component.substr(0, three ? 3 : 4);
    for (std::string_view device : {"con"sv, "prn"sv, "aux"sv, "nul"sv})
        if (equalFolded(stem, device)) return true;
    if (stem.size() != 4) return false;
    const std::string_view head = stem.substr(0, 3);
    return (equalFolded(head, "com"sv) || equalFolded(head, "lpt"sv)) && stem[3] >= '0' &&
           stem[3] <= '9';
}

// A component whose bytes are all component bytes: not empty, not "." or
// "..", no space first, no space or dot last, no device name.
bool safeEnds(std::string_view component) {
    if (component.empty() || component.front() == ' ') return false;
    if (component.back() == ' ' || component.back() == '.') return false;
    return !reservedStem(component);
}

bool validPrefix(const std::string& prefix) {
    return !prefix.empty() && prefix.back() == '/' && safePath(prefix + "placeholder");
}

}  // namespace

bool token(std::string_view text) {
    if (text.empty() || text.size() > maxTokenBytes) return false;
    for (char c : text)
        if (!letterOrDigit(c) && c != '_' && c != '-') return false;
    return true;
}

std::uint64_t foldedHash(std::string_view text) {
    constexpr std::uint64_t odd = 0x9E3779B97F4A7C15;
    std::uint64_t hash = text.size() * odd;
    std::size_t at = 0;
    for (; at + 8 <= text.size(); at += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + at, 8);
        hash = (hash ^ foldWord(word)) * odd;
        hash ^= hash >> 29;
    }
    if (at < text.size()) {
        std::uint64_t word = 0;
        std::memcpy(&word, text.data() + at, text.size() - at);
        hash = (hash ^ foldWord(word)) * odd;
    }
    hash ^= hash >> 32;
    hash *= odd;
    return hash ^ (hash >> 29);
}

bool safePath(std::string_view path) {
    if (path.empty() || path.size() > maxPathBytes) return false;
    // One pass over the bytes: each is a component byte or ends a component.
    std::size_t start = 0;
    for (std::size_t at = 0; at < path.size(); ++at) {
        const char c = path[at];
        if (c == '/') {
            if (!safeEnds(path.substr(start, at - start))) return false;
            start = at + 1;
        } else if (!componentByte(c)) {
            return false;
        }
    }
    return safeEnds(path.substr(start));
}

bool allowed(const Policy& policy, std::string_view path) {
    for (const std::string& exact : policy.exactPaths)
        if (path == exact) return true;
    for (const std::string& prefix : policy.pathPrefixes)
        if (path.starts_with(prefix)) return true;
    return false;
}

void checkPolicy(const Policy& policy) {
    require(token(policy.product) && token(policy.channel) && token(policy.platform) &&
                token(policy.launcherFeature) && safePath(policy.entrypoint) &&
                policy.minimumRelease != 0 && policy.launcherVersion != 0 &&
                policy.clockSkewSeconds <= maxClockSkewSeconds,
            "policy");
    require(policy.keys.size() >= minKeys && policy.keys.size() <= maxPolicyKeys, "no_trusted_keys");
    for (std::size_t i = 0; i < policy.keys.size(); ++i) {
        require(token(policy.keys[i].id), "policy_keys");
        for (std::size_t j = 0; j < i; ++j)
            require(policy.keys[j].id != policy.keys[i].id, "policy_keys");
    }
    for (const std::string& exact : policy.exactPaths) require(safePath(exact), "policy_paths");
    for (const std::string& prefix : policy.pathPrefixes)
        require(validPrefix(prefix), "policy_paths");
}

}  // namespace kelvaris::update::detail
