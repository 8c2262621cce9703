// Fetch and install: manifest and signature first, verified before anything
// else is trusted; then, under the store lock, every listed file from the
// cheapest source that proves right: a finished download of an earlier fetch
// of the same manifest, a file of a kept release, or the release server. Every
// byte that moves is hashed once, as it is written.
#include "fetch/fetch.hpp"

#include <optional>
#include <vector>

#include "store/transaction.hpp"

namespace kelvaris::update {
namespace {

using namespace fetch;
using platform::Directory;
using platform::File;
using platform::Kind;

constexpr auto fetchDeadline = std::chrono::seconds(900);
constexpr std::size_t signatureBytes = 64;
// Inside a download area: its lock and the downloaded files at their
// release paths.
constexpr const char* areaFiles = "files";

// Downloads one release file into a new file at its release path below the
// download area, created exclusively and without following a link at any
// level, hashing every byte as it arrives: "http_file_size" when it ends short,
// "file_hash" when its bytes are not the listed ones.
std::uint64_t downloadFile(const std::string& url, const Directory& files, const Entry& entry,
                           const HttpSource& source, Clock::time_point deadline,
                           const FetchControls& controls, const FetchProgress& progress) {
    const std::size_t slash = entry.path.rfind('/');
    const std::string leaf = slash == std::string::npos ? entry.path : entry.path.substr(slash + 1);
    const Directory parent = files.child(
        slash == std::string::npos ? "" : entry.path.substr(0, slash), true, fetchCodes);
    const Kind existing = parent.kind(leaf);
    need(existing != Kind::Unknown, "fetch_status");
    need(existing == Kind::Missing, "http_target_exists");
    std::optional<File> out;
    try {
        out.emplace(parent, leaf, File::Mode::New, platform::Access::Private);
    } catch (const Error&) {
        need(false, "http_file_open");
    }
    const detail::Digest digest = detail::newDigest();
    Sink file;
    file.limit = entry.size;
    file.file = &*out;
    file.digest = digest.get();
    download(url, source, deadline, file, controls, progress);
    need(file.count == entry.size, "http_file_size");
    if (detail::finishDigest(digest.get()) != entry.sha256) {
        // Bytes that are not the listed ones are never kept for a later run.
        out.reset();
        parent.removeFile(leaf);
        need(false, "file_hash");
    }
    // The area is not flushed: a crash discards what it holds, and the stage
    // the file moves into is made durable by its commit.
    try {
        out->close();
    } catch (const Error&) {
        need(false, "http_file_close");
    }
    return file.count;
}

// A finished download of an earlier fetch of the same manifest, checked in
// place; anything else at its name is removed.
bool finishedEarlier(const Directory& files, const Entry& entry) {
    const Kind kind = files.kind(entry.path);
    if (kind == Kind::Missing) return false;
    try {
        if (kind == Kind::Regular) {
            File earlier = detail::openListed(files, entry.path);
            if (earlier.size() == entry.size) {
                const detail::Hashed found =
                    detail::hashThrough(earlier, nullptr, entry.size, "file_size");
                if (found.sha256 == entry.sha256) return true;
            }
        }
    } catch (const Error&) {
    }
    if (kind == Kind::Directory)
        files.removeTree(entry.path);
    else
        files.removeFile(entry.path);
    return false;
}

// The download area of this manifest, made when missing and locked for the
// life of the fetch, so that no other process removes it meanwhile.
struct DownloadArea {
    std::string name;
    Directory directory;
    File lock;
    Directory files;

    DownloadArea(const Directory& root, const std::string& digest)
        : name(std::string(detail::downloadAreaPrefix) + digest) {
        root.makeDirectory(name);
        directory = root.child(name, false, fetchCodes);
        lock = File(directory, detail::lockName, File::Mode::Lock);
        files = directory.child(areaFiles, true, fetchCodes);
    }
};

detail::Active fetchActive(const std::filesystem::path& privateRoot, const Policy& policy,
                           const HttpSource& source, const FetchControls& controls) {
    // The root and the policy are judged before anything else, cancellation
    // included.
    const Installer installer(privateRoot, policy);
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

    // One hold of the store lock from here to the end: what is read back,
    // staged and committed cannot change under this process.
    detail::Session session(privateRoot, true, fetchCodes);
    bool repair = false;
    if (session.state().exists) {
        detail::checkActive(session, policy, now());
        std::optional<detail::Active> active;
        std::optional<Error> damage;
        try {
            active.emplace(detail::readBack(session, policy, now()));
        } catch (const Error& error) {
            damage = error;
        }
        checkCancelled(controls);
        const detail::State& state = session.state();
        if (damage) {
            // A damaged active release is replaced by a fresh copy when the
            // server offers it again, and does not stop a higher one; any
            // other offer leaves the failure as it is.
            repair = manifest.release() == state.release && manifest.digest() == state.digest;
            if (!repair && manifest.release() <= state.release) throw *damage;
        } else {
            need(manifest.release() >= active->result.release, "downgrade");
            if (manifest.release() == active->result.release) {
                need(manifest.digest() == active->result.manifestDigest,
                     "same_release_different_digest");
                progress.phase = FetchPhase::Complete;
                progress.cancellable = false;
                notify(controls, progress);
                checkCancelled(controls);
                return std::move(*active);
            }
        }
    }

    checkCancelled(controls);
    detail::Transaction transaction(session, policy, manifest, bytes, sig, repair);
    transaction.begin();
    const Directory& root = session.root();
    const DownloadArea area(root, manifest.digest());
    progress.phase = FetchPhase::Downloading;
    notify(controls, progress);

    // Local sources first: each is only a candidate, hashed as it is taken.
    const std::vector<Entry>& files = manifest.files();
    const std::vector<std::optional<detail::LocalFile>> local =
        detail::localFiles(session, policy, now(), manifest);
    std::vector<std::size_t> fromArea;
    std::vector<std::size_t> fromServer;
    std::uint64_t needed = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const Entry& entry = files[i];
        bool taken = false;
        if (finishedEarlier(area.files, entry)) {
            fromArea.push_back(i);
            taken = true;
        } else if (local[i]) {
            const Directory release = root.child(std::string(detail::releasesName) + "/" +
                                                      local[i]->release,
                                                  false);
            taken = transaction.take(entry, release, local[i]->path);
        }
        if (!taken) {
            fromServer.push_back(i);
            needed += entry.size;
            continue;
        }
        progress.receivedBytes += entry.size;
        ++progress.completedFiles;
        notify(controls, progress);
        checkCancelled(controls);
    }

    // Nothing is downloaded into a file system that cannot hold it.
    if (needed > 0 && needed > root.freeBytes()) {
        detail::prune(session, area.name);
        need(needed <= root.freeBytes(), "disk_space");
    }

    // The digest in every file URL ties each file to the manifest that lists it.
    const std::string releaseBase =
        base + "releases/" + detail::releaseName(manifest.release(), manifest.digest()) + "/";
    for (const std::size_t i : fromServer) {
        checkCancelled(controls);
        need(Clock::now() < deadline, "http_total_timeout");
        const std::uint64_t received =
            downloadFile(releaseBase + encodePath(files[i].path), area.files, files[i], source,
                         deadline, controls, progress);
        fromArea.push_back(i);
        progress.receivedBytes += received;
        ++progress.completedFiles;
        notify(controls, progress);
    }

    // Past this poll nothing can interrupt the install.
    progress.phase = FetchPhase::Installing;
    progress.cancellable = false;
    notify(controls, progress);
    checkCancelled(controls);

    for (const std::size_t i : fromArea) transaction.adopt(files[i], area.files, files[i].path);
    detail::Active installed = transaction.commit(now(), area.name);
    root.removeTree(area.name);
    progress.phase = FetchPhase::VerifyingInstalled;
    notify(controls, progress);

    // Verified while it was written, under this lock; the state file read
    // again must name it.
    const detail::State state = detail::loadState(root);
    need(state.exists && state.release == installed.result.release &&
             state.digest == installed.result.manifestDigest,
         "http_active_changed");
    progress.phase = FetchPhase::Complete;
    notify(controls, progress);
    return installed;
}

}  // namespace

Result fetchAndInstall(const std::filesystem::path& privateRoot, const Policy& policy,
                       const HttpSource& source, const FetchControls& controls) {
    return fetchActive(privateRoot, policy, source, controls).result;
}

Result fetchAndInstall(const std::filesystem::path& privateRoot, const Policy& policy,
                       const HttpSource& source) {
    return fetchAndInstall(privateRoot, policy, source, FetchControls{});
}

int fetchAndLaunch(const std::filesystem::path& privateRoot, const Policy& policy,
                   const HttpSource& source, const FetchControls& controls,
                   const std::function<void(const Result&)>& verified) {
    const detail::Active active = fetchActive(privateRoot, policy, source, controls);
    verified(active.result);
    return platform::runAndWait(active.entrypoint, active.directory, active.result.executable);
}

}  // namespace kelvaris::update
