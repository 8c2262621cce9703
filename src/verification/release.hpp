// What names and bounds a release in a store and on the server alike.
#pragma once

#include <kelvaris/update.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelvaris::update::detail {

// A tree walk stops here: room for every file of the largest release and
// directories to hold them.
inline constexpr std::size_t maxTreeEntries = 16 * maxFiles;
// A release's name in a store and on the server: "N-DIGEST".
inline std::string releaseName(std::uint64_t release, std::string_view digest) {
    return std::to_string(release) + "-" + std::string(digest);
}
inline std::string releaseName(const Manifest& m) { return releaseName(m.release(), m.digest()); }

}  // namespace kelvaris::update::detail
