// The store object: the install transaction and the read-back of the active
// release. Every step runs in a fixed order and the first failure decides.
#include <algorithm>
#include <system_error>

#include "store/store.hpp"
#include "store/workers.hpp"

namespace kelvaris::update {

namespace fs = std::filesystem;
using detail::require;

namespace {

std::string_view text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A release directory already holding this manifest and signature, intact.
void checkExisting(const fs::path& directory, const Manifest& m, std::string_view bytes,
                   std::string_view signature, const char* manifestCode,
                   const char* signatureCode) {
    require(platform::readSmall(directory / detail::manifestName, maxManifestBytes) == bytes,
            manifestCode);
    require(platform::readSmall(directory / detail::signatureName, detail::maxSignatureBytes) ==
                signature,
            signatureCode);
    detail::verifyTree(directory, m);
}

// A fresh stage directory inside the root; a name already taken by a
// directory is "stage_exists", by anything else a file-system error.
fs::path makeStage(const fs::path& root) {
    fs::path stage = root / (".stage-" + detail::uniqueId());
    if (platform::makeDirectory(stage)) return stage;
    require(platform::probe(stage).kind != platform::Kind::Directory, "stage_exists");
    throw fs::filesystem_error("stage", stage, std::make_error_code(std::errc::file_exists));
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
    platform::directory(root_, true);
    const platform::File lock = detail::lockStore(root_);

    const detail::State old = detail::loadState(root_);
    detail::checkTime(old, policy_, now);
    const fs::path releases = root_ / "releases";
    if (!old.exists && platform::present(releases)) {
        platform::directory(releases, false);
        require(fs::is_empty(platform::nativePath(releases)), "missing_state_with_releases");
    }
    if (old.exists) {
        require(m.release() >= old.release, "downgrade");
        require(m.release() != old.release || m.digest() == old.digest,
                "same_release_different_digest");
    }
    platform::directory(releases, true);
    Result receipt = detail::result(root_, m, policy_, Result::Status::Installed);
    const fs::path target = releases / detail::versionName(m);

    if (old.exists && m.release() == old.release) {
        checkExisting(target, m, bytes, text(signature), "installed_manifest",
                      "installed_signature");
        receipt.status = Result::Status::AlreadyCurrent;
        return receipt;
    }

    const fs::path source = platform::normalAbsolute(payload);
    detail::treeInventory(source, m, false);
    const fs::path stage = makeStage(root_);
    try {
        const std::vector<Entry>& files = m.files();
        // The listed files, then the manifest and the signature.
        detail::StageFlush durable(stage, files.size() + 2);
        detail::runInOrder(files.size(), [&](std::size_t i) {
            const Entry& e = files[i];
            const mode_t mode =
                e.path == policy_.entrypoint ? detail::programMode : detail::fileMode;
            durable.keep(i, detail::copyOrCheck(source / e.path, e, stage / e.path, mode));
        });
        // The metadata files stay open, like the copies, for the stage's flush.
        durable.keep(files.size(),
                     platform::createWith(stage / detail::manifestName, bytes, detail::fileMode));
        durable.keep(files.size() + 1, platform::createWith(stage / detail::signatureName,
                                                            text(signature), detail::fileMode));
        detail::verifyTree(stage, m);
        if (platform::present(target)) {
            // An orphan of an install interrupted between its rename and its
            // state write: adopted when it is this very release, intact.
            checkExisting(target, m, bytes, text(signature), "orphan_manifest", "orphan_signature");
            detail::cleanupStage(root_, stage);
        } else {
            // Every byte and every entry of the stage reaches the disk before
            // the rename that makes it a release.
            durable.flush(m);
            platform::publish(stage, target, false);
        }
        detail::persist(root_, m, std::max(now, old.time));
    } catch (...) {
        detail::cleanupStage(root_, stage);
        throw;
    }
    return receipt;
}

Result Installer::readActive(std::uint64_t now) {
    platform::directory(root_, false);
    const platform::File lock = detail::lockStore(root_);
    const detail::State state = detail::loadState(root_);
    require(state.exists, "not_installed");
    detail::checkTime(state, policy_, now);
    const fs::path dir = root_ / "releases" / detail::versionName(state.release, state.digest);
    platform::directory(dir, false);
    const std::string bytes = platform::readSmall(dir / detail::manifestName, maxManifestBytes);
    const std::string sig =
        platform::readSmall(dir / detail::signatureName, detail::maxSignatureBytes);
    const Manifest m = Manifest::verify(
        bytes, std::span(reinterpret_cast<const std::uint8_t*>(sig.data()), sig.size()), policy_,
        now, false);
    require(m.release() == state.release && m.digest() == state.digest, "state_manifest");
    detail::verifyTree(dir, m);
    return detail::result(root_, m, policy_, Result::Status::AlreadyCurrent);
}

}  // namespace kelvaris::update
