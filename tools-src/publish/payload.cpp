// The payload walk: every regular file with its size and SHA-256, in one read.
#include "publisher.hpp"

#include "internal.hpp"
#include "tool_common.hpp"

#include <algorithm>
#include <vector>

namespace kelvaris::tool::publisher {

namespace {

namespace platform = update::platform;

constexpr std::size_t pieceBytes = 65536;
// The walk stops here, as the store's does, however large the tree on disk.
constexpr std::size_t maxTreeEntries = 131072;

// The payload root must be a real directory, not a link to one.
void payloadRoot(const fs::path& payload) {
    const platform::Probe probe = platform::probe(payload);
    require(probe.kind != platform::Kind::Missing, "directory_missing");
    require(probe.kind != platform::Kind::Link && probe.error == 0, "reparse_point");
    require(probe.kind == platform::Kind::Directory, "not_directory");
}

}  // namespace

Digested readThrough(const fs::path& source, platform::File* target) {
    platform::File file(source, platform::File::Mode::Read);
    const update::detail::Digest digest = update::detail::newDigest();
    std::vector<std::uint8_t> piece(pieceBytes);
    Digested result;
    while (const std::size_t count = file.read(piece.data(), piece.size())) {
        require(count <= update::maxFileBytes - result.size, "file_limit");
        require(EVP_DigestUpdate(digest.get(), piece.data(), count) == 1, "crypto_digest");
        if (target) target->write(std::span<const std::uint8_t>(piece.data(), count));
        result.size += count;
    }
    result.sha256 = update::detail::finishDigest(digest.get());
    return result;
}

std::vector<update::Entry> scanPayload(const fs::path& payload) {
    payloadRoot(payload);
    std::vector<update::Entry> files;
    std::size_t seen = 0;
    // Directory links are not followed by the walk, and every entry is
    // refused below if it is a link at all.
    for (const fs::directory_entry& item : fs::recursive_directory_iterator(payload)) {
        require(++seen <= maxTreeEntries, "tree_limit");
        const platform::Probe probe = platform::probe(item.path());
        require(probe.kind != platform::Kind::Link && probe.kind != platform::Kind::Missing &&
                    probe.error == 0,
                "reparse_point");
        if (probe.kind == platform::Kind::Directory) continue;
        require(probe.kind == platform::Kind::Regular, "not_regular_file");
        require(files.size() < update::maxFiles, "file_count");
        const Digested digested = readThrough(item.path(), nullptr);
        files.push_back({item.path().lexically_relative(payload).generic_string(),
                         digested.size, digested.sha256});
    }
    // std::string compares bytes as unsigned values: byte order.
    std::sort(files.begin(), files.end(),
              [](const update::Entry& a, const update::Entry& b) { return a.path < b.path; });
    return files;
}

}  // namespace kelvaris::tool::publisher
