// Fetch and install: manifest and signature first, verified before anything
// else is trusted; then every listed file into a private stage, checked for
// size only, and the stage handed to the store, which checks every digest.
// Locals are declared in the order they must be released on every exit: the
// open staged file, the stage, the downloaded texts, the HTTP library, the
// installer.
#include "fetch/fetch.hpp"

#include <optional>
#include <vector>

namespace kelvaris::update {
namespace {

using namespace fetch;

constexpr auto fetchDeadline = std::chrono::seconds(900);
constexpr std::size_t signatureBytes = 64;
// Downloads one release file into a new file at its release path below the
// staging area, created exclusively and without following a link at any
// level, and answers the bytes received.
std::uint64_t downloadFile(const std::string& url, const platform::Directory& area,
                           const Entry& entry, const HttpSource& source,
                           Clock::time_point deadline, const FetchControls& controls,
                           const FetchProgress& progress) {
    const std::size_t slash = entry.path.rfind('/');
    const std::string leaf = slash == std::string::npos ? entry.path : entry.path.substr(slash + 1);
    const platform::Directory parent =
        area.child(slash == std::string::npos ? "" : entry.path.substr(0, slash), true, fetchCodes);
    const platform::Kind existing = parent.kind(leaf);
    need(existing != platform::Kind::Unknown, "fetch_status");
    need(existing == platform::Kind::Missing, "http_target_exists");
    std::optional<platform::File> out;
    try {
        out.emplace(parent, leaf, platform::File::Mode::New, platform::Access::Private);
    } catch (const Error&) {
        need(false, "http_file_open");
    }
    Sink file;
    file.limit = entry.size;
    file.file = &*out;
    download(url, source, deadline, file, controls, progress);
    need(file.count == entry.size, "http_file_size");
    try {
        out->flush();
    } catch (const Error&) {
        need(false, "http_file_write");
    }
    try {
        out->close();
    } catch (const Error&) {
        need(false, "http_file_close");
    }
    return file.count;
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
    const Clock::time_point deadline = Clock::now() + fetchDeadline;

    FetchProgress progress;
    notify(controls, progress);

    std::string bytes;
    Sink metadata;
    metadata.limit = maxManifestBytes;
    metadata.memory = &bytes;
    download(base + "release.manifest", source, deadline, metadata, controls, progress);

    std::string signature;
    Sink detached;
    detached.limit = signatureBytes;
    detached.memory = &signature;
    download(base + "release.signature", source, deadline, detached, controls, progress);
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

    // The store's own root decides, however the caller spelled it.
    const fs::path root = platform::normalAbsolute(privateRoot);
    if (present(root / detail::stateFileName)) {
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
    const platform::TemporaryDirectory stage(platform::Directory::open(root, true, fetchCodes),
                                             stagePrefix, "fetch_stage_exists");
    // The digest in every file URL ties each file to the manifest that lists it.
    const std::string releaseBase =
        base + "releases/" + detail::releaseName(manifest.release(), manifest.digest()) + "/";
    progress.phase = FetchPhase::Downloading;
    notify(controls, progress);

    for (const Entry& entry : manifest.files()) {
        checkCancelled(controls);
        need(Clock::now() < deadline, "http_total_timeout");
        const std::uint64_t received =
            downloadFile(releaseBase + encodePath(entry.path), stage.directory(), entry,
                         source, deadline, controls, progress);
        progress.receivedBytes += received;
        ++progress.completedFiles;
        notify(controls, progress);
    }

    // Past this poll nothing can interrupt the install.
    progress.phase = FetchPhase::Installing;
    progress.cancellable = false;
    notify(controls, progress);
    checkCancelled(controls);

    const Result installed = installer.install(bytes, sig, stage.directory().path(), now());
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
