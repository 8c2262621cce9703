// Fetch and install: manifest and signature first, verified before anything
// else is trusted; then every listed file into a private stage, checked for
// size only, and the stage handed to the store, which checks every digest.
// Locals are declared in the order they must be released on every exit: the
// open staged files, the stage, the downloaded texts, the connections, the
// HTTP library, the installer.
#include "fetch/fetch.hpp"
#include "fetch/transfers.hpp"

#include <vector>

namespace kelvaris::update {
namespace {

using namespace fetch;

constexpr std::size_t signatureBytes = 64;
constexpr const char* stateFileName = "state-v1";

// A new staged file at target, created exclusively and without following a
// link, in a directory chain checked (and completed) first.
platform::File newStagedFile(const fs::path& target) {
    directories(target.parent_path());
    need(!present(target), "http_target_exists");
    try {
        return platform::File(native(target), platform::File::Mode::New);
    } catch (const Error&) {
        need(false, "http_file_open");
        throw;
    }
}

}  // namespace

Result fetchAndInstall(const std::filesystem::path& privateRoot, const Policy& policy,
                       const HttpSource& source, const FetchControls& controls) {
    // The root and the policy are judged before anything else, cancellation
    // included.
    Installer installer(privateRoot, policy);
    checkCancelled(controls);

    const CurlGlobal global;
    const std::string base = baseUrl(source);
    Connections connections;

    FetchProgress progress;
    notify(controls, progress);

    std::string bytes;
    Sink metadata;
    metadata.limit = maxManifestBytes;
    metadata.memory = &bytes;
    download(connections, base + "release.manifest", source, metadata, controls, progress);

    std::string signature;
    Sink detached;
    detached.limit = signatureBytes;
    detached.memory = &signature;
    download(connections, base + "release.signature", source, detached, controls, progress);
    need(signature.size() == signatureBytes, "signature_length");
    const std::vector<std::uint8_t> sig(signature.begin(), signature.end());

    progress.phase = FetchPhase::VerifyingMetadata;
    notify(controls, progress);
    checkCancelled(controls);

    const Manifest manifest = verifyManifest(bytes, sig, policy, now());
    progress.release = manifest.release();
    progress.totalFiles = manifest.files().size();
    for (const Entry& entry : manifest.files()) progress.totalBytes += entry.size;
    progress.phase = FetchPhase::VerifyingActive;
    notify(controls, progress);
    checkCancelled(controls);

    if (present(privateRoot / stateFileName)) {
        // A store whose active release does not read back is not repaired by
        // fetching: that failure ends the call.
        Result active = installer.readActive(now());
        checkCancelled(controls);
        need(manifest.release() >= active.release, "downgrade");
        if (manifest.release() == active.release) {
            need(manifest.digest() == active.manifestDigest, "same_release_different_digest");
            progress.phase = FetchPhase::Complete;
            progress.cancellable = false;
            notify(controls, progress);
            checkCancelled(controls);
            return active;
        }
    }

    checkCancelled(controls);
    const Stage stage(privateRoot);
    // The digest in every file URL ties each file to the manifest that lists it.
    const std::string releaseBase =
        base + "releases/" + std::to_string(manifest.release()) + "-" + manifest.digest() + "/";
    progress.phase = FetchPhase::Downloading;
    notify(controls, progress);

    // Several files at a time over reused connections; each is reported as
    // it completes.
    std::vector<FileDownload> files;
    files.reserve(manifest.files().size());
    for (const Entry& entry : manifest.files())
        files.push_back({releaseBase + encodePath(entry.path), entry.size});
    const auto target = [&](std::size_t index) { return stage.path() / manifest.files()[index].path; };
    const Staging staging{
        [&](std::size_t index) { return StagedFile{newStagedFile(target(index)), 0}; },
        [&](std::size_t index) {
            platform::removeFile(native(target(index)));
            return newStagedFile(target(index));
        },
    };
    downloadFiles(connections, files, source, staging, controls, progress);

    // Past this poll nothing can interrupt the install.
    progress.phase = FetchPhase::Installing;
    progress.cancellable = false;
    notify(controls, progress);
    checkCancelled(controls);

    const Result installed = installer.install(bytes, sig, stage.path(), now());
    progress.phase = FetchPhase::VerifyingInstalled;
    notify(controls, progress);

    const Result active = installer.readActive(now());
    need(active.release == installed.release &&
             active.manifestDigest == installed.manifestDigest,
         "http_active_changed");
    progress.phase = FetchPhase::Complete;
    notify(controls, progress);
    return installed;
}

Result fetchAndInstall(const std::filesystem::path& privateRoot, const Policy& policy,
                       const HttpSource& source) {
    return fetchAndInstall(privateRoot, policy, source, FetchControls{});
}

}  // namespace kelvaris::update
