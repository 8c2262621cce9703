// The fetch's own file checks and its staging directory. Everything reaches
// the disk through the platform layer; links are refused, never followed.
#include "fetch/fetch.hpp"

#include <openssl/rand.h>

#include <cstdint>

namespace kelvaris::update::fetch {
namespace {

using platform::Kind;

constexpr std::string_view stagePrefix = ".fetch-";

// One lstat: a link, a missing entry or an unreadable one is "fetch_reparse";
// anything but a directory is "fetch_directory".
void realDirectory(const fs::path& path) {
    const platform::Probe probe = platform::probe(native(path));
    need(probe.error == 0 && probe.kind != Kind::Missing && probe.kind != Kind::Link,
         "fetch_reparse");
    need(probe.kind == Kind::Directory, "fetch_directory");
}

std::string randomName() {
    std::uint8_t bytes[16];
    need(RAND_bytes(bytes, sizeof bytes) == 1, "crypto_random");
    static constexpr char digits[] = "0123456789abcdef";
    std::string name(stagePrefix);
    for (const std::uint8_t byte : bytes) {
        name += digits[byte >> 4];
        name += digits[byte & 15];
    }
    return name;
}

}  // namespace

fs::path native(const fs::path& path) { return platform::nativePath(path); }

bool present(const fs::path& path) {
    const platform::Probe probe = platform::probe(native(path));
    need(probe.error == 0, "fetch_status");
    return probe.kind != Kind::Missing;
}

void noLink(const fs::path& path) {
    const platform::Probe probe = platform::probe(native(path));
    need(probe.error == 0 && probe.kind != Kind::Missing && probe.kind != Kind::Link,
         "fetch_reparse");
}

void directories(const fs::path& path) {
    const fs::path absolute = platform::normalAbsolute(path);
    fs::path at = absolute.root_path();
    need(!at.empty(), "fetch_root");
    realDirectory(at);
    for (const fs::path& component : absolute.relative_path()) {
        if (component.empty()) continue;  // a trailing separator
        at /= component;
        if (!present(at)) need(platform::makeDirectory(native(at)), "fetch_directory");
        realDirectory(at);
    }
}

Stage::Stage(const fs::path& root) {
    fs::path normal = platform::normalAbsolute(root);
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    directories(normal);
    const fs::path candidate = normal / randomName();
    // A directory of that name, whoever made it, is never taken over.
    need(platform::makeDirectory(native(candidate)), "fetch_stage_exists");
    root_ = normal;
    path_ = candidate;
}

Stage::~Stage() {
    try {
        if (path_.empty()) return;
        if (path_.parent_path() != root_ ||
            !path_.filename().string().starts_with(stagePrefix))
            return;
        noLink(path_);
        // Refuses the whole removal if a link appears anywhere in the tree,
        // also one planted while the removal runs.
        platform::removeTree(native(path_));
    } catch (...) {
        // Best effort: the first failure of the fetch is the one reported.
    }
}

}  // namespace kelvaris::update::fetch
