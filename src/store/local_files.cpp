// The index of the kept releases' files by the bytes they hold.
#include "store/local_files.hpp"
#include "verification/release.hpp"

#include <algorithm>

#include "base/diagnostics.hpp"

namespace kelvaris::update::detail {

using platform::Directory;
using platform::Kind;

namespace {

// The distinct keys, sorted, and the index of a key among them.
using ContentKey = std::pair<std::uint64_t, std::string_view>;
void sortUnique(std::vector<ContentKey>& keys) {
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
}
std::uint32_t indexOf(const std::vector<ContentKey>& keys, const ContentKey& key) {
    return static_cast<std::uint32_t>(std::lower_bound(keys.begin(), keys.end(), key) -
                                      keys.begin());
}

}  // namespace

LocalFiles::LocalFiles(const Session& session, const Policy& policy, std::uint64_t now,
                       const Manifest& m, const Active* active) {
    // Entries with the same bytes share one content: each can be taken from
    // any file of the store that holds it.
    const std::vector<Entry>& files = m.files();
    std::vector<Key> contents;
    contents.reserve(files.size());
    for (const Entry& e : files) contents.emplace_back(e.size, e.sha256);
    sortUnique(contents);
    contentOf_.reserve(files.size());
    for (const Entry& e : files) contentOf_.push_back(indexOf(contents, Key(e.size, e.sha256)));

    const std::string activeName =
        active ? releaseName(active->result.release, active->result.manifestDigest) : "";
    try {
        if (session.root().kind(releasesName) == Kind::Directory) {
            const Directory releases = session.root().child(releasesName, Missing::Fail);
            std::vector<std::string> names;
            releases.list([&](const std::string& name, Kind kind) {
                if (kind == Kind::Directory && releaseOf(name)) names.push_back(name);
            });
            // The newest first: the active release is the likeliest to hold a file.
            std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
                return *releaseOf(a) > *releaseOf(b);
            });
            for (const std::string& name : names) {
                try {
                    Manifest kept = session.storedManifest(releases.child(name, Missing::Fail),
                                                           policy, now);
                    const auto index = static_cast<std::uint32_t>(kept_.size());
                    if (name == activeName && active->checked.size() == kept.files().size()) {
                        activeRelease_ = index;
                        activeChecked_ = &active->checked;
                    }
                    names_.push_back(name);
                    kept_.push_back(std::move(kept));
                } catch (const Error&) {
                    // A release whose metadata does not verify offers nothing.
                }
            }
        }
    } catch (...) {
        // Nothing local is ever needed: the download covers every file.
        detail::diagnoseCurrentException("files of kept releases not used");
    }
    entries_ = find(contents);
    next_.assign(entries_.first.begin(), entries_.first.end() - 1);
}

LocalFiles::Found LocalFiles::find(const std::vector<Key>& contents) const {
    std::vector<std::pair<std::uint32_t, Place>> found;  // content, place
    for (std::size_t r = 0; r < kept_.size(); ++r) {
        const std::vector<Entry>& files = kept_[r].files();
        for (std::size_t j = 0; j < files.size(); ++j) {
            const Key wanted(files[j].size, files[j].sha256);
            const auto match = std::lower_bound(contents.begin(), contents.end(), wanted);
            if (match == contents.end() || *match != wanted) continue;
            found.emplace_back(static_cast<std::uint32_t>(match - contents.begin()),
                               Place{static_cast<std::uint32_t>(r),
                                     static_cast<std::uint32_t>(j)});
        }
    }
    // Grouped by content, each group in the order found: the newest first.
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    Found grouped;
    grouped.first.assign(contents.size() + 1, 0);
    for (const auto& [content, place] : found) ++grouped.first[content + 1];
    for (std::size_t c = 0; c < contents.size(); ++c) grouped.first[c + 1] += grouped.first[c];
    grouped.places.reserve(found.size());
    for (const auto& [content, place] : found) grouped.places.push_back(place);
    return grouped;
}

void LocalFiles::lookUp(const std::vector<Content>& also) {
    std::vector<Key> contents;
    contents.reserve(also.size());
    for (const auto& [size, sha256] : also) contents.emplace_back(size, sha256);
    sortUnique(contents);
    alsoContent_.clear();
    for (const auto& [size, sha256] : also) alsoContent_.push_back(indexOf(contents, Key(size, sha256)));
    also_ = find(contents);
}

std::span<const LocalFiles::Place> LocalFiles::of(std::size_t i) const {
    const std::uint32_t c = contentOf_[i];
    return std::span<const Place>(entries_.places)
        .subspan(next_[c], entries_.first[c + 1] - next_[c]);
}

std::span<const LocalFiles::Place> LocalFiles::ofAlso(std::size_t b) const {
    const std::uint32_t c = alsoContent_[b];
    return std::span<const Place>(also_.places)
        .subspan(also_.first[c], also_.first[c + 1] - also_.first[c]);
}

void LocalFiles::refuse(std::size_t i) {
    const std::uint32_t c = contentOf_[i];
    if (next_[c] < entries_.first[c + 1]) ++next_[c];
}

std::optional<platform::FileIdentity> LocalFiles::checked(const Place& place) const {
    if (!activeRelease_ || place.release != *activeRelease_) return std::nullopt;
    return (*activeChecked_)[place.entry];
}

}  // namespace kelvaris::update::detail
