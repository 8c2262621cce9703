// Copying and checking release files, inventory of release trees, and the
// removal of failed stage directories.
#include <openssl/evp.h>

#include <set>
#include <span>
#include <vector>

#include "store/store.hpp"
#include "store/workers.hpp"

namespace kelvaris::update::detail {

namespace {

constexpr std::size_t copyBufferBytes = 65536;
// A copy at least this large starts its own write-back, so the disk works
// while the next files are hashed; smaller ones are left to the tree's flush.
constexpr std::uint64_t earlyWritebackBytes = 1 << 20;

// The release path of an entry found under scan: the text after scan's own,
// without the separator that joins them.
std::string releasePath(const std::string& scan, const fs::path& entry) {
    std::string text = entry.native().substr(scan.size());
    if (!text.empty() && text.front() == '/') text.erase(0, 1);
    return text;
}

}  // namespace

std::optional<platform::File> copyOrCheck(const fs::path& from, const Entry& e,
                                          const std::optional<fs::path>& to, mode_t permissions) {
    platform::directory(from.parent_path(), false);
    platform::File source(from, platform::File::Mode::Read);
    std::optional<platform::File> target;
    if (to) {
        platform::directory(to->parent_path(), true);
        target.emplace(*to, platform::File::Mode::New, permissions);
    }
    const Digest digest = newDigest();
    std::vector<std::uint8_t> buffer(copyBufferBytes);
    std::uint64_t count = 0;
    for (;;) {
        const std::size_t got = source.read(buffer.data(), buffer.size());
        if (got == 0) break;
        // Longer than listed: refused before the piece is hashed or written.
        require(e.size - count >= got, "file_size");
        require(EVP_DigestUpdate(digest.get(), buffer.data(), got) == 1, "crypto_digest");
        count += got;
        if (target) target->write(std::span<const std::uint8_t>(buffer.data(), got));
    }
    require(count == e.size, "file_size");
    require(finishDigest(digest.get()) == e.sha256, "file_hash");
    if (target && count >= earlyWritebackBytes) target->startWriteback();
    return target;
}

void treeInventory(const fs::path& root, const Manifest& m, bool installed) {
    platform::directory(root, false);
    std::set<std::string> expected;
    for (const Entry& e : m.files()) expected.insert(e.path);
    if (installed) {
        expected.insert(manifestName);
        expected.insert(signatureName);
    }
    const fs::path scan = platform::nativePath(root);
    // Links are never followed and an unreadable directory fails the walk.
    std::size_t seen = 0;
    for (const fs::directory_entry& item : fs::recursive_directory_iterator(scan)) {
        require(seen < maxTreeEntries, "tree_limit");
        // One lstat per entry: a link, or an entry that cannot be looked at
        // (also one gone since the walk listed it), is refused as a link.
        const platform::Kind kind = platform::probe(item.path()).kind;
        require(kind != platform::Kind::Missing && kind != platform::Kind::Link, "reparse_point");
        ++seen;
        if (kind == platform::Kind::Directory) continue;
        require(kind == platform::Kind::Regular, "not_regular_file");
        require(expected.erase(releasePath(scan.native(), item.path())) == 1, "unexpected_file");
    }
    require(expected.empty(), "missing_file");
}

void verifyTree(const fs::path& root, const Manifest& m) {
    treeInventory(root, m, true);
    const std::vector<Entry>& files = m.files();
    runInOrder(files.size(),
               [&](std::size_t i) { copyOrCheck(root / files[i].path, files[i], std::nullopt); });
}

void cleanupStage(const fs::path& root, const fs::path& stage) noexcept {
    try {
        // A root written with a trailing separator still names the stage's parent.
        fs::path base = platform::normalAbsolute(root);
        if (!base.has_filename() && base.has_relative_path()) base = base.parent_path();
        if (stage.empty() || stage.parent_path() != base) return;
        if (!stage.filename().native().starts_with(".stage-")) return;
        if (!platform::present(stage)) return;
        platform::noLink(stage);
        for (const fs::directory_entry& item :
             fs::recursive_directory_iterator(platform::nativePath(stage)))
            platform::noLink(item.path());
        // The removal refuses links on its own too, also ones planted by now.
        platform::removeTree(stage);
    } catch (...) {
    }
}

}  // namespace kelvaris::update::detail
