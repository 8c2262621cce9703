// The payload walk: every regular file with its size and SHA-256, in one read.
#include "publisher.hpp"

#include "verification/paths.hpp"
#include "verification/release.hpp"
#include "store/store.hpp"
#include "tool_common.hpp"

#include <algorithm>
#include <vector>

namespace kelvaris::tool::publisher {

std::vector<PayloadFile> scanPayload(const fs::path& payload) {
    namespace platform = update::platform;
    // The payload itself must be a real directory, not a link to one.
    const platform::Directory root = platform::Directory::named(payload, Missing::Fail);
    std::vector<PayloadFile> files;
    std::size_t seen = 0;
    // Links are reported by the walk, never followed, and refused here.
    // A refusal names the entry it is about.
    root.walk([&](const std::string& path, platform::Kind kind, std::uint64_t size) {
        try {
            require(++seen <= update::detail::maxTreeEntries, "tree_limit");
            require(kind != platform::Kind::Link && kind != platform::Kind::Missing &&
                        kind != platform::Kind::Unknown,
                    "reparse_point");
            if (kind == platform::Kind::Directory) return;
            require(kind == platform::Kind::Regular, "not_regular_file");
            // A name no manifest line can carry (a line feed, a tab) is
            // refused as the bootstrap refuses every unsafe path.
            require(update::detail::safePath(path), "path_rejected");
            require(files.size() < update::maxFiles, "file_count");
            platform::File file(root, path, platform::File::Mode::Read);
            const update::detail::Hashed hashed =
                update::detail::hashThrough(file, nullptr, update::maxFileBytes, "file_limit");
            files.push_back({path, hashed.size, hashed.sha256});
        } catch (const update::Error& error) {
            refusePayloadEntry(error, path, size);
        }
    });
    // std::string compares bytes as unsigned values: byte order.
    std::sort(files.begin(), files.end(),
              [](const PayloadFile& a, const PayloadFile& b) { return a.path < b.path; });
    return files;
}

}  // namespace kelvaris::tool::publisher
