// Copying and checking release files and the inventory of release trees.
#include <map>
#include <optional>
#include <vector>

#include "store/store.hpp"
#include "store/workers.hpp"

namespace kelvaris::update::detail {

platform::File openListed(const platform::Directory& root, std::string_view path) {
    const auto [parent, name] = root.holder(path, Missing::Fail);
    return platform::File(parent, name, platform::File::Mode::Read);
}

Hashed hashThrough(platform::File& from, platform::File* to, std::uint64_t limit,
                   Code overLimit) {
    constexpr std::size_t pieceBytes = 65536;
    const Digest digest = newDigest();
    std::vector<std::uint8_t> piece(pieceBytes);
    Hashed result;
    while (const std::size_t got = from.read(piece.data(), piece.size())) {
        require(limit - result.size >= got, overLimit);
        require(EVP_DigestUpdate(digest.get(), piece.data(), got) == 1, "crypto_digest");
        if (to) to->write(std::span<const std::uint8_t>(piece.data(), got));
        result.size += got;
    }
    result.sha256 = finishDigest(digest.get());
    return result;
}

void copyOrCheck(platform::File& source, const Entry& e, platform::File* target) {
    const Hashed found = hashThrough(source, target, e.size, "file_size");
    require(found.size == e.size, "file_size");
    require(found.sha256 == e.sha256, "file_hash");
}

void treeInventory(const platform::Directory& root, const Manifest& m, Tree tree,
                   Sizes sizes) {
    // Each expected path with its size; the metadata files have none listed.
    std::map<std::string, std::optional<std::uint64_t>, std::less<>> expected;
    for (const Entry& e : m.files()) expected.emplace(e.path, e.size);
    if (tree == Tree::Installed) {
        expected.emplace(manifestName, std::nullopt);
        expected.emplace(signatureName, std::nullopt);
    }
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
        const auto listed = expected.find(path);
        require(listed != expected.end(), "unexpected_file");
        require(sizes == Sizes::Unchecked || !listed->second || *listed->second == size, "file_size");
        expected.erase(listed);
    });
    require(expected.empty(), "missing_file");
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
    });
}

}  // namespace kelvaris::update::detail
