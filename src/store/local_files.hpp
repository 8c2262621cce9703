// The files of the kept releases that hold the bytes a manifest lists, for
// taking them instead of downloading them again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/read_back.hpp"
#include "store/session.hpp"
#include "store/layout.hpp"

namespace kelvaris::update::detail {

// Where the store holds the bytes of m's entries: every file of its kept
// releases with the size and digest of an entry, for taking the file instead
// of downloading it again. Releases whose metadata does not verify are left
// out. A few bytes a file besides its path, however large the releases.
class LocalFiles {
public:
    // One file of a kept release.
    struct Place {
        std::uint32_t release = 0;  // the kept release, by its index
        std::uint32_t entry = 0;    // the file's index in that release's manifest
        std::uint32_t pathSize = 0;
        std::size_t pathAt = 0;  // where its path starts among the paths held
    };

    // A content by its size and SHA-256.
    using Content = std::pair<std::uint64_t, std::string>;

    // `active`, when given, is the store's active release as read back; it
    // must outlive this object. The files holding the contents `also` (the
    // bases of patches) are looked for as well.
    LocalFiles(const Session& session, const Policy& policy, std::uint64_t now, const Manifest& m,
               const Active* active = nullptr, const std::vector<Content>& also = {});

    // The files that hold the bytes of m's entry i and have not been
    // refused, the newest release first.
    std::span<const Place> of(std::size_t i) const;
    // The first of of(i) is not the listed bytes (or is gone): no entry with
    // the same bytes tries it again.
    void refuse(std::size_t i);
    // The files that hold the content also[b], the newest release first.
    std::span<const Place> ofAlso(std::size_t b) const;

    // The name of the place's release directory in "releases", and its path.
    const std::string& release(const Place& place) const { return releases_[place.release]; }
    std::string_view path(const Place& place) const {
        return std::string_view(paths_).substr(place.pathAt, place.pathSize);
    }
    // Set when the read-back of the active release hashed this very file.
    std::optional<platform::FileIdentity> checked(const Place& place) const;

private:
    std::vector<std::string> releases_;
    std::string paths_;
    // The places grouped by the bytes they hold: those of content c are
    // places_[first_[c]] up to places_[first_[c + 1]], those not refused
    // from next_[c] on. contentOf_[i] is the content of m's entry i.
    std::vector<Place> places_;
    std::vector<std::uint32_t> first_;
    std::vector<std::uint32_t> next_;
    std::vector<std::uint32_t> contentOf_;
    std::vector<std::uint32_t> alsoContent_;
    // The active release's index among the kept ones, and what its
    // read-back found.
    std::optional<std::uint32_t> activeRelease_;
    const std::vector<platform::FileIdentity>* activeChecked_ = nullptr;
};

}  // namespace kelvaris::update::detail
