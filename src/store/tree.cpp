// Copying and checking release files and the inventory of release trees.
#include <algorithm>
#include <string_view>
#include <vector>

#include "base/failure.hpp"
#include "base/workers.hpp"
#include "store/layout.hpp"
#include "verification/crypto.hpp"
#include "verification/release.hpp"

namespace kelvaris::update::detail {

platform::File openListed(const platform::Directory& root, std::string_view path) {
    const auto [parent, name] = root.holder(path, Missing::Fail);
    return platform::File(parent, name, platform::File::Mode::Read);
}

Hashed hashThrough(platform::File& from, platform::File* to, std::uint64_t limit,
                   Code overLimit) {
    constexpr std::size_t pieceBytes = 65536;
    Sha256 digest;
    std::vector<std::uint8_t> piece(pieceBytes);
    Hashed result;
    while (const std::size_t got = from.read(piece.data(), piece.size())) {
        require(limit - result.size >= got, overLimit);
        require(digest.update(std::span(piece.data(), got)), "crypto_digest");
        if (to) to->write(std::span<const std::uint8_t>(piece.data(), got));
        result.size += got;
    }
    result.sha256 = digest.finish();
    return result;
}

void copyOrCheck(platform::File& source, const Entry& e, platform::File* target) {
    const Hashed found = hashThrough(source, target, e.size, "file_size");
    require(found.size == e.size, "file_size");
    require(found.sha256 == e.sha256, "file_hash");
}

void treeInventory(const platform::Directory& root, const Manifest& m, Tree tree,
                   Sizes sizes) {
    // The listed files by path: indices into m's entries, sorted, and which
    // of them the walk has found. A few bytes a file, however long the paths.
    const std::vector<Entry>& files = m.files();
    std::vector<std::size_t> byPath(files.size());
    for (std::size_t i = 0; i < byPath.size(); ++i) byPath[i] = i;
    std::sort(byPath.begin(), byPath.end(),
              [&](std::size_t a, std::size_t b) { return files[a].path < files[b].path; });
    std::vector<bool> found(files.size(), false);
    std::size_t left = files.size();
    // The metadata files of an installed tree have no size listed.
    std::vector<std::string_view> metadata;
    if (tree == Tree::Installed) metadata = {manifestName, signatureName};
    std::size_t seen = 0;
    root.walk([&](const std::string& path, platform::Kind kind, std::uint64_t size) {
        require(seen < maxTreeEntries, "tree_limit");
        // A link, or an entry that cannot be looked at (also one gone since
        // the walk listed it), is refused as a link.
        require(kind != platform::Kind::Missing && kind != platform::Kind::Link &&
                    kind != platform::Kind::Unknown,
                "reparse_point");
        ++seen;
        if (kind == platform::Kind::Directory) return;
        require(kind == platform::Kind::Regular, "not_regular_file");
        if (const auto meta = std::find(metadata.begin(), metadata.end(), path);
            meta != metadata.end()) {
            metadata.erase(meta);
            return;
        }
        const auto at = std::lower_bound(
            byPath.begin(), byPath.end(), path,
            [&](std::size_t i, const std::string& wanted) { return files[i].path < wanted; });
        require(at != byPath.end() && files[*at].path == path && !found[*at], "unexpected_file");
        require(sizes == Sizes::Unchecked || files[*at].size == size, "file_size");
        found[*at] = true;
        --left;
    });
    require(left == 0 && metadata.empty(), "missing_file");
}

unsigned fileWorkers() {
    return tasksWithin(platform::handlesLeft(), workerHandles, workerCount());
}

void verifyTree(const platform::Directory& root, const Manifest& m, std::string_view keptPath,
                platform::File* keep, std::vector<platform::FileIdentity>* checked) {
    treeInventory(root, m, Tree::Installed);
    const std::vector<Entry>& files = m.files();
    if (checked) checked->assign(files.size(), platform::FileIdentity{});
    runInOrder(files.size(), [&](std::size_t i) {
        platform::File file = openListed(root, files[i].path);
        // Taken before the hash: a write in between changes the identity.
        if (checked) (*checked)[i] = file.identity();
        copyOrCheck(file, files[i], nullptr);
        // Only the task of this one index writes it.
        if (keep && files[i].path == keptPath) *keep = std::move(file);
    }, fileWorkers());
}

}  // namespace kelvaris::update::detail
