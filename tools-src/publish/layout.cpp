// The release server's tree: releases/N-DIGEST/ first, then the signature,
// then the manifest, so a server never offers a manifest whose files are
// missing. Everything is written under a temporary name and renamed into
// place; what a failed run wrote under a temporary name is removed again.
#include "publisher.hpp"

#include "internal.hpp"
#include "tool_common.hpp"

#include <openssl/rand.h>

#include <string>
#include <vector>

namespace kelvaris::tool::publisher {

namespace {

namespace platform = update::platform;

// The tree is served as it is, possibly by a server running as another user.
constexpr mode_t publicFile = 0644;
constexpr fs::perms publicDirectory = fs::perms(0755);

std::string randomName() {
    std::uint8_t bytes[8];
    require(RAND_bytes(bytes, sizeof bytes) == 1, "crypto_random");
    return update::detail::hex(bytes, sizeof bytes);
}

// A real directory at path, made (mode 0755) when it is missing. A directory
// that already exists keeps its mode.
void realDirectory(const fs::path& path) {
    platform::Probe probe = platform::probe(path);
    const bool made = probe.kind == platform::Kind::Missing && probe.error == 0 &&
                      platform::makeDirectory(path);
    if (made) probe = platform::probe(path);
    require(probe.kind != platform::Kind::Link && probe.error == 0, "reparse_point");
    require(probe.kind == platform::Kind::Directory, "not_directory");
    if (made) fs::permissions(path, publicDirectory);
}

// The output directory with every missing directory above it.
void outputDirectory(const fs::path& outdir) {
    std::vector<fs::path> missing;
    for (fs::path at = outdir; !at.empty() && !platform::present(at); at = at.parent_path()) {
        missing.push_back(at);
        if (at == at.parent_path()) break;
    }
    for (auto at = missing.rbegin(); at != missing.rend(); ++at) realDirectory(*at);
    realDirectory(outdir);
}

// Removes a temporary tree or file on every exit unless it was renamed into
// place. Removal is best effort, so the first failure stays the one reported.
class Temporary {
public:
    Temporary(fs::path path, bool tree) : path_(std::move(path)), tree_(tree) {}
    ~Temporary() {
        if (path_.empty()) return;
        if (tree_)
            platform::removeTree(path_);
        else
            platform::removeFile(path_);
    }
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;
    const fs::path& path() const { return path_; }
    void keep() { path_.clear(); }

private:
    fs::path path_;
    bool tree_;
};

// Every directory between root and the file's parent, made as needed.
void parents(const fs::path& root, const std::string& releasePath) {
    fs::path at = root;
    const fs::path relative(releasePath);
    for (const fs::path& component : relative.parent_path()) {
        at /= component;
        realDirectory(at);
    }
}

void copyRelease(const fs::path& payload, const fs::path& stage,
                 const update::Manifest& manifest) {
    for (const update::Entry& entry : manifest.files()) {
        parents(stage, entry.path);
        platform::File target(stage / entry.path, platform::File::Mode::New, publicFile);
        const Digested copied = readThrough(payload / entry.path, &target);
        target.flush();
        // The payload may have changed since it was scanned and signed.
        require(copied.size == entry.size && copied.sha256 == entry.sha256, "payload_changed");
    }
}

void replaceFile(const fs::path& target, std::string_view bytes) {
    Temporary temporary(target.parent_path() /
                            ("." + target.filename().string() + ".tmp-" + randomName()),
                        false);
    platform::writeNew(temporary.path(), bytes, publicFile);
    platform::publish(temporary.path(), target, true);
    temporary.keep();
}

}  // namespace

void layOut(const fs::path& outdir, const fs::path& payload, const update::Manifest& manifest,
            std::string_view manifestBytes, const std::vector<std::uint8_t>& signature) {
    outputDirectory(outdir);
    const fs::path releases = outdir / "releases";
    realDirectory(releases);

    Temporary stage(releases / (".staging-" + randomName()), true);
    require(platform::makeDirectory(stage.path()), "publish_failed");
    fs::permissions(stage.path(), publicDirectory);
    copyRelease(payload, stage.path(), manifest);
    platform::publish(stage.path(),
                      releases / (std::to_string(manifest.release()) + "-" + manifest.digest()),
                      false);
    stage.keep();

    replaceFile(outdir / "release.signature",
                std::string_view(reinterpret_cast<const char*>(signature.data()), signature.size()));
    replaceFile(outdir / "release.manifest", manifestBytes);
}

}  // namespace kelvaris::tool::publisher
