// The index of the kept releases' files by the bytes they hold.
#include "store/local_files.hpp"

#include <algorithm>

#include "base/diagnostics.hpp"

namespace kelvaris::update::detail {

using platform::Directory;
using platform::Kind;

LocalFiles::LocalFiles(const Session& session, const Policy& policy, std::uint64_t now,
                       const Manifest& m, const Active* active, const std::vector<Content>& also) {
    // Entries with the same bytes share one content: each can be taken from
    // any file of the store that holds it. The contents (of the entries and
    // of `also`), sorted by size and digest, to be looked up by the kept
    // releases' entries.
    const std::vector<Entry>& files = m.files();
    using Key = std::pair<std::uint64_t, std::string_view>;
    std::vector<Key> contents;
    contents.reserve(files.size() + also.size());
    for (const Entry& e : files) contents.emplace_back(e.size, e.sha256);
    for (const auto& [size, sha256] : also) contents.emplace_back(size, sha256);
    std::sort(contents.begin(), contents.end());
    contents.erase(std::unique(contents.begin(), contents.end()), contents.end());
    const auto contentOf = [&](const Key& key) {
        return static_cast<std::uint32_t>(
            std::lower_bound(contents.begin(), contents.end(), key) - contents.begin());
    };
    contentOf_.reserve(files.size());
    for (const Entry& e : files) contentOf_.push_back(contentOf(Key(e.size, e.sha256)));
    for (const auto& [size, sha256] : also) alsoContent_.push_back(contentOf(Key(size, sha256)));

    std::vector<std::pair<std::uint32_t, Place>> found;  // content, place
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
                    const Manifest kept =
                        storedManifest(releases.child(name, Missing::Fail), policy, now);
                    const auto index = static_cast<std::uint32_t>(releases_.size());
                    releases_.push_back(name);
                    if (name == activeName && active->checked.size() == kept.files().size()) {
                        activeRelease_ = index;
                        activeChecked_ = &active->checked;
                    }
                    for (std::size_t j = 0; j < kept.files().size(); ++j) {
                        const Entry& e = kept.files()[j];
                        const Key wanted(e.size, e.sha256);
                        const auto match =
                            std::lower_bound(contents.begin(), contents.end(), wanted);
                        if (match == contents.end() || *match != wanted) continue;
                        found.emplace_back(
                            static_cast<std::uint32_t>(match - contents.begin()),
                            Place{index, static_cast<std::uint32_t>(j),
                                  static_cast<std::uint32_t>(e.path.size()), paths_.size()});
                        paths_ += e.path;
                    }
                } catch (const Error&) {
                    // A release whose metadata does not verify offers nothing.
                }
            }
        }
    } catch (...) {
        // Nothing local is ever needed: the download covers every file.
        detail::diagnoseCurrentException("files of kept releases not used");
    }

    // Grouped by content, each group in the order found: the newest first.
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    first_.assign(contents.size() + 1, 0);
    for (const auto& [content, place] : found) ++first_[content + 1];
    for (std::size_t c = 0; c < contents.size(); ++c) first_[c + 1] += first_[c];
    places_.reserve(found.size());
    for (const auto& [content, place] : found) places_.push_back(place);
    next_.assign(first_.begin(), first_.end() - 1);
}

std::span<const LocalFiles::Place> LocalFiles::of(std::size_t i) const {
    const std::uint32_t c = contentOf_[i];
    return std::span<const Place>(places_).subspan(next_[c], first_[c + 1] - next_[c]);
}

std::span<const LocalFiles::Place> LocalFiles::ofAlso(std::size_t b) const {
    const std::uint32_t c = alsoContent_[b];
    return std::span<const Place>(places_).subspan(first_[c], first_[c + 1] - first_[c]);
}

void LocalFiles::refuse(std::size_t i) {
    const std::uint32_t c = contentOf_[i];
    if (next_[c] < first_[c + 1]) ++next_[c];
}

std::optional<platform::FileIdentity> LocalFiles::checked(const Place& place) const {
    if (!activeRelease_ || place.release != *activeRelease_) return std::nullopt;
    return (*activeChecked_)[place.entry];
}

}  // namespace kelvaris::update::detail
