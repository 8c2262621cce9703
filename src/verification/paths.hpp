// The release path rules and the check of a policy (paths.cpp). These only
// answer or raise a code; nothing here touches the file system.
#pragma once

#include <kelvaris/update.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kelvaris::update::detail {

// 1 to 64 bytes of ASCII letters, digits, '_' and '-'.
bool token(std::string_view text);
// Whether a and b are equal once ASCII upper-case letters are lowered (every
// other byte as it is).
bool equalFolded(std::string_view a, std::string_view b);
// A hash of text with ASCII letter case folded as equalFolded folds it: equal
// for any two texts that equalFolded finds equal. Not keyed: for tables of
// signed text only, whose content an attacker cannot choose.
std::uint64_t foldedHash(std::string_view text);
// The release path rules.
bool safePath(std::string_view path);
// Exact path first, then the prefixes in order.
bool allowed(const Policy& policy, std::string_view path);
void checkPolicy(const Policy& policy);
// The most keys a policy trusts.
inline constexpr std::size_t maxPolicyKeys = 8;

}  // namespace kelvaris::update::detail
