// The store object: the install transaction and the read-back of the active
// release. Every step runs in a fixed order and the first failure decides.
#include <algorithm>
#include <optional>

#include "store/store.hpp"
#include "store/workers.hpp"

namespace kelvaris::update {

namespace fs = std::filesystem;
using detail::require;
using platform::Access;
using platform::Directory;
using platform::File;
using platform::Kind;

namespace {

std::string_view text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A release directory already holding this manifest and signature, intact.
void checkExisting(const Directory& releases, const std::string& name, const Manifest& m,
                   std::string_view bytes, std::string_view signature, const char* manifestCode,
                   const char* signatureCode) {
    const std::string prefix = name + "/";
    require(platform::readSmall(releases, prefix + detail::manifestName, maxManifestBytes) ==
                bytes,
            manifestCode);
    require(platform::readSmall(releases, prefix + detail::signatureName,
                                detail::maxSignatureBytes) == signature,
            signatureCode);
    detail::verifyTree(releases.child(name, false), m);
}

bool isEmpty(const Directory& directory) {
    struct Found {};
    try {
        directory.walk([](const std::string&, Kind) { throw Found{}; });
    } catch (const Found&) {
        return false;
    }
    return true;
}

// Writes a small file into the stage in full.
void stageText(platform::Stage& stage, const char* name, std::string_view bytes) {
    File file = stage.create(name, Access::Public);
    file.write(bytes);
    stage.finish(std::move(file));
}

}  // namespace

Installer::Installer(fs::path root, Policy policy)
    : root_(platform::normalAbsolute(root)), policy_(std::move(policy)) {
    detail::checkPolicy(policy_);
    require(root_ != root_.root_path(), "root_directory");
}

Result Installer::install(std::string_view bytes, std::span<const std::uint8_t> signature,
                          const fs::path& payload, std::uint64_t now) {
    const Manifest m = verifyManifest(
        bytes, std::vector<std::uint8_t>(signature.begin(), signature.end()), policy_, now);
    const Directory root = Directory::open(root_, true);
    const File lock = detail::lockStore(root);

    const detail::State old = detail::loadState(root);
    detail::checkTime(old, policy_, now);
    if (!old.exists) {
        const Kind releases = root.kind(detail::releasesName);
        require(releases != Kind::Unknown, "filesystem_status");
        if (releases != Kind::Missing)
            require(isEmpty(root.child(detail::releasesName, false)),
                    "missing_state_with_releases");
    }
    if (old.exists) {
        require(m.release() >= old.release, "downgrade");
        require(m.release() != old.release || m.digest() == old.digest,
                "same_release_different_digest");
    }
    const Directory releases = root.child(detail::releasesName, true);
    Result receipt = detail::result(root_, m, policy_, Result::Status::Installed);
    const std::string name = detail::versionName(m);

    if (old.exists && m.release() == old.release) {
        checkExisting(releases, name, m, bytes, text(signature), "installed_manifest",
                      "installed_signature");
        receipt.status = Result::Status::AlreadyCurrent;
        return receipt;
    }

    const Directory source = Directory::open(payload, false);
    detail::treeInventory(source, m, false);
    std::optional<platform::Stage> stage;
    stage.emplace(root, ".stage-", "stage_exists");
    const std::vector<Entry>& files = m.files();
    detail::runInOrder(files.size(), [&](std::size_t i) {
        const Entry& e = files[i];
        File from = detail::openListed(source, e.path);
        File to = stage->create(e.path, e.path == policy_.entrypoint ? Access::Program
                                                                     : Access::Public);
        detail::copyOrCheck(from, e, &to);
        stage->finish(std::move(to));
    });
    stageText(*stage, detail::manifestName, bytes);
    stageText(*stage, detail::signatureName, text(signature));
    detail::verifyTree(stage->directory(), m);
    const Kind existing = releases.kind(name);
    require(existing != Kind::Unknown, "filesystem_status");
    if (existing != Kind::Missing) {
        // An orphan of an install interrupted between its rename and its
        // state write: adopted when it is this very release, intact, and
        // once its name is durable.
        checkExisting(releases, name, m, bytes, text(signature), "orphan_manifest",
                      "orphan_signature");
        stage.reset();
        releases.flush();
    } else {
        // Every byte and every entry of the stage reaches the disk before
        // the rename that makes it a release.
        stage->commit(releases, name);
    }
    detail::persist(root, m, std::max(now, old.time));
    return receipt;
}

// The release directory and the entrypoint of a release read back, open as
// they were checked.
struct Installer::Held {
    Directory directory;
    File entrypoint;
};

Result Installer::readBack(std::uint64_t now, Held* held) {
    const fs::path& rootPath = root_;
    const Policy& policy = policy_;
    const Directory root = Directory::open(rootPath, false);
    const File lock = detail::lockStore(root);
    const detail::State state = detail::loadState(root);
    require(state.exists, "not_installed");
    detail::checkTime(state, policy, now);
    Directory dir = root.child(std::string(detail::releasesName) + "/" +
                                   detail::releaseName(state.release, state.digest),
                               false);
    const std::string bytes = platform::readSmall(dir, detail::manifestName, maxManifestBytes);
    const std::string sig = platform::readSmall(dir, detail::signatureName, detail::maxSignatureBytes);
    const Manifest m = detail::verifyStored(
        bytes, std::span(reinterpret_cast<const std::uint8_t*>(sig.data()), sig.size()), policy,
        now);
    require(m.release() == state.release && m.digest() == state.digest, "state_manifest");
    detail::verifyTree(dir, m, policy.entrypoint, held ? &held->entrypoint : nullptr);
    if (held) held->directory = std::move(dir);
    return detail::result(rootPath, m, policy, Result::Status::AlreadyCurrent);
}

Result Installer::readActive(std::uint64_t now) { return readBack(now, nullptr); }

int Installer::launchActive(std::uint64_t now, const std::function<void(const Result&)>& verified) {
    Held held;
    const Result active = readBack(now, &held);
    verified(active);
    return platform::runAndWait(held.entrypoint, held.directory, active.executable);
}

}  // namespace kelvaris::update
