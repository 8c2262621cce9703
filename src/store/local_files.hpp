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
// out. A few bytes a file, however large the releases; the kept releases'
// manifests, which the session holds anyway, are held once more by handle.
class LocalFiles {
public:
    // One file of a kept release.
    struct Place {
        std::uint32_t release = 0;  // the kept release, by its index
        std::uint32_t entry = 0;    // the file's index in that release's manifest
    };

    // A content by its size and SHA-256.
    using Content = std::pair<std::uint64_t, std::string>;

    // `active`, when given, is the store's active release as read back; it
    // must outlive this object.
    LocalFiles(const Session& session, const Policy& policy, std::uint64_t now, const Manifest& m,
               const Active* active = nullptr);

    // The files that hold the bytes of m's entry i and have not been
    // refused, the newest release first.
    std::span<const Place> of(std::size_t i) const;
    // The first of of(i) is not the listed bytes (or is gone): no entry with
    // the same bytes tries it again.
    void refuse(std::size_t i);
    // Looks for the files holding the contents `also` (the bases of
    // patches) among the kept releases found on construction, replacing an
    // earlier lookup; no manifest is read or verified again.
    void lookUp(const std::vector<Content>& also);
    // The files that hold the content also[b] of the last lookUp, the
    // newest release first.
    std::span<const Place> ofAlso(std::size_t b) const;

    // The name of the place's release directory in "releases", and its path.
    const std::string& release(const Place& place) const { return names_[place.release]; }
    std::string_view path(const Place& place) const {
        return kept_[place.release].files()[place.entry].path;
    }
    // Set when the read-back of the active release hashed this very file.
    std::optional<platform::FileIdentity> checked(const Place& place) const;

private:
    using Key = std::pair<std::uint64_t, std::string_view>;
    // The places of the kept releases' files holding the sorted contents,
    // grouped by content, each group the newest release first: those of
    // content c are places[first[c]] up to places[first[c + 1]].
    struct Found {
        std::vector<Place> places;
        std::vector<std::uint32_t> first;
    };
    Found find(const std::vector<Key>& contents) const;

    std::vector<std::string> names_;
    std::vector<Manifest> kept_;
    // m's contents, those not refused from next_[c] on; contentOf_[i] is
    // the content of m's entry i.
    Found entries_;
    std::vector<std::uint32_t> next_;
    std::vector<std::uint32_t> contentOf_;
    // The contents of the last lookUp, and also[b]'s among them.
    Found also_;
    std::vector<std::uint32_t> alsoContent_;
    // The active release's index among the kept ones, and what its
    // read-back found.
    std::optional<std::uint32_t> activeRelease_;
    const std::vector<platform::FileIdentity>* activeChecked_ = nullptr;
};

}  // namespace kelvaris::update::detail
