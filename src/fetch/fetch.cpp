// Fetch and install: manifest and signature first, verified before anything
// else is trusted; then, under the store lock, every listed file from the
// cheapest source that proves right: a finished download of an earlier fetch
// of the same manifest, a file of a kept release, or the release server. Every
// byte that moves is hashed once, as it is written.
#include "fetch/fetch.hpp"
#include "fetch/transfers.hpp"

#include <optional>
#include <vector>

#include "store/transaction.hpp"

namespace kelvaris::update {
namespace {

using namespace fetch;
using platform::Directory;
using platform::File;
using platform::Kind;

constexpr std::size_t signatureBytes = 64;
// Inside a download area: its lock and the downloaded files at their
// release paths.
constexpr const char* areaFiles = "files";

// What the download area holds of one listed file from an earlier run: a
// finished file is checked in place; a shorter one is continued; anything else
// at its name is removed.
enum class Held { Nothing, Part, Finished };
Held heldEarlier(const Directory& files, const Entry& entry) {
    const Kind kind = files.kind(entry.path);
    if (kind == Kind::Missing) return Held::Nothing;
    try {
        if (kind == Kind::Regular) {
            File earlier = detail::openListed(files, entry.path);
            const std::uint64_t size = earlier.size();
            if (size < entry.size) return Held::Part;
            if (size == entry.size &&
                detail::hashThrough(earlier, nullptr, entry.size, "file_size").sha256 ==
                    entry.sha256)
                return Held::Finished;
        }
    } catch (const Error&) {
    }
    if (kind == Kind::Directory)
        files.removeTree(entry.path);
    else
        files.removeFile(entry.path);
    return Held::Nothing;
}

// The file of one download in the area, and the digest of its bytes.
struct Download {
    const Entry* entry = nullptr;
    detail::Digest digest;
};

// A new, empty file for a download, created exclusively without following a
// link at any level.
File newDownloadFile(const Directory& files, const Entry& entry) {
    const auto [parent, leaf] = files.holder(entry.path, true, fetchCodes);
    const Kind existing = parent.kind(leaf);
    need(existing != Kind::Unknown, "fetch_status");
    need(existing == Kind::Missing, "http_target_exists");
    try {
        return File(parent, leaf, File::Mode::New, platform::Access::Private);
    } catch (const Error&) {
        need(false, "http_file_open");
        throw;
    }
}

// The file of a download as it starts: a part held from an earlier run is
// continued after its bytes are hashed, else a new file is made.
StagedFile openDownload(const Directory& files, Download& download) {
    const Entry& entry = *download.entry;
    download.digest = detail::newDigest();
    if (files.kind(entry.path) == Kind::Regular) {
        try {
            File part(files, entry.path, File::Mode::Append, platform::Access::Private);
            std::vector<std::uint8_t> piece(65536);
            std::uint64_t held = 0;
            while (const std::size_t got = part.read(piece.data(), piece.size())) {
                need(held + got < entry.size, "file_size");
                need(EVP_DigestUpdate(download.digest.get(), piece.data(), got) == 1,
                     "crypto_digest");
                held += got;
            }
            return StagedFile{std::move(part), held, download.digest.get()};
        } catch (const Error&) {
            files.removeFile(entry.path);
            download.digest = detail::newDigest();
        }
    }
    return StagedFile{newDownloadFile(files, entry), 0, download.digest.get()};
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

    // Removes the area once its release is installed. Every handle inside it
    // is closed first: Windows deletes no file that is open without delete
    // sharing (the area's lock), nor a directory whose entries are still
    // open. The store lock, still held, keeps every other fetch away.
    void remove(const Directory& root) {
        files = Directory();
        lock = File();
        directory = Directory();
        root.removeTree(name);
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
    DownloadArea area(root, manifest.digest());
    progress.phase = FetchPhase::Downloading;
    notify(controls, progress);

    // Local sources first: each is only a candidate, hashed as it is taken.
    const std::vector<Entry>& files = manifest.files();
    const std::vector<std::optional<detail::LocalFile>> local =
        detail::localFiles(session, policy, now(), manifest);
    std::vector<std::size_t> fromArea;
    std::vector<Download> downloads;
    std::uint64_t needed = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const Entry& entry = files[i];
        const Held held = heldEarlier(area.files, entry);
        bool taken = held == Held::Finished;
        if (taken) {
            fromArea.push_back(i);
        } else if (held == Held::Nothing && local[i]) {
            const Directory release = root.child(std::string(detail::releasesName) + "/" +
                                                      local[i]->release,
                                                  false);
            taken = transaction.take(entry, release, local[i]->path);
        }
        if (!taken) {
            downloads.push_back(Download{&entry, nullptr});
            needed += entry.size;  // a held part counts whole: it may start over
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

    // The digest in every file URL ties each file to the manifest that lists
    // it. Several files travel at a time over reused connections; each is
    // hashed as it arrives and checked when complete.
    const std::string releaseBase =
        base + "releases/" + detail::releaseName(manifest.release(), manifest.digest()) + "/";
    std::vector<FileDownload> requests;
    for (const Download& d : downloads)
        requests.push_back({releaseBase + encodePath(d.entry->path), d.entry->size});
    const Staging staging{
        [&](std::size_t k) { return openDownload(area.files, downloads[k]); },
        [&](std::size_t k) {
            area.files.removeFile(downloads[k].entry->path);
            downloads[k].digest = detail::newDigest();
            return StagedFile{newDownloadFile(area.files, *downloads[k].entry), 0,
                              downloads[k].digest.get()};
        },
        [&](std::size_t k) {
            // Bytes that are not the listed ones are never kept for a later run.
            if (detail::finishDigest(downloads[k].digest.get()) != downloads[k].entry->sha256) {
                area.files.removeFile(downloads[k].entry->path);
                need(false, "file_hash");
            }
        },
    };
    downloadFiles(connections, requests, source, staging, controls, progress);
    for (const Download& d : downloads)
        fromArea.push_back(static_cast<std::size_t>(d.entry - files.data()));

    // Past this poll nothing can interrupt the install.
    progress.phase = FetchPhase::Installing;
    progress.cancellable = false;
    notify(controls, progress);
    checkCancelled(controls);

    for (const std::size_t i : fromArea) transaction.adopt(files[i], area.files, files[i].path);
    detail::Active installed = transaction.commit(now(), area.name);
    area.remove(root);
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
