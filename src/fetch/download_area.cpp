#include "fetch/download_area.hpp"

#include "store/transaction.hpp"

namespace kelvaris::update::fetch {
namespace {

using platform::Directory;
using platform::File;
using platform::Kind;

// Inside a download area: its lock and the downloaded files at their
// release paths.
constexpr const char* areaFiles = "files";

// A new, empty file for a download, created exclusively without following a
// link at any level.
File newFile(const Directory& files, const Entry& entry) {
    const auto [parent, leaf] = files.holder(entry.path, Missing::Create, fetchCodes);
    const Kind existing = parent.kind(leaf);
    require(existing != Kind::Unknown, "fetch_status");
    require(existing == Kind::Missing, "http_target_exists");
    try {
        return File(parent, leaf, File::Mode::New, platform::Access::Private);
    } catch (const Error& error) {
        if (detail::hasCode(error, "disk_space")) throw;
        fail("http_file_open");
    }
}

// The file of a download as it starts: a part held from an earlier run is
// continued after its bytes are hashed, else a new file is made.
StagedFile openFile(const Directory& files, Download& download) {
    const Entry& entry = *download.entry;
    download.digest = detail::newDigest();
    if (files.kind(entry.path) == Kind::Regular) {
        try {
            File part(files, entry.path, File::Mode::Append, platform::Access::Private);
            require(part.linkCount() == 1, "http_file_open");
            std::vector<std::uint8_t> piece(65536);
            std::uint64_t held = 0;
            while (const std::size_t got = part.read(piece.data(), piece.size())) {
                require(held + got < entry.size, "file_size");
                require(EVP_DigestUpdate(download.digest.get(), piece.data(), got) == 1,
                     "crypto_digest");
                held += got;
            }
            download.continued = held > 0;
            return StagedFile{std::move(part), held, download.digest.get()};
        } catch (const Error&) {
            files.removeFile(entry.path);
            download.digest = detail::newDigest();
        }
    }
    return StagedFile{newFile(files, entry), 0, download.digest.get()};
}

}  // namespace

DownloadArea::DownloadArea(const Directory& root, const std::string& digest)
    : name_(std::string(prefix) + digest) {
    root.makeDirectory(name_);
    directory_ = root.child(name_, Missing::Fail, fetchCodes);
    lock_ = File(directory_, detail::lockName, File::Mode::Lock);
    files_ = directory_.child(areaFiles, Missing::Create, fetchCodes);
}

DownloadArea::Held DownloadArea::held(const Entry& entry) const {
    const Kind kind = files_.kind(entry.path);
    if (kind == Kind::Missing) return {};
    try {
        if (kind == Kind::Regular) {
            File earlier = detail::openListed(files_, entry.path);
            // Taken before the hash: a write during it changes the identity.
            const platform::FileIdentity identity = earlier.identity();
            if (earlier.linkCount() != 1) {
                // Not the store's file: only this name of it goes.
            } else if (identity.size < entry.size) {
                return {Held::Part, identity.size, {}};
            } else if (identity.size == entry.size &&
                       detail::hashThrough(earlier, nullptr, entry.size, "file_size").sha256 ==
                           entry.sha256) {
                return {Held::Finished, identity.size, identity};
            }
        }
    } catch (const Error&) {
    }
    if (kind == Kind::Directory)
        files_.removeTree(entry.path);
    else
        files_.removeFile(entry.path);
    return {};
}

Staging DownloadArea::staging(std::vector<Download>& downloads) const {
    const Directory& files = files_;
    return Staging{
        [&files, &downloads](std::size_t k) { return openFile(files, downloads[k]); },
        [&files, &downloads](std::size_t k) {
            files.removeFile(downloads[k].entry->path);
            downloads[k].digest = detail::newDigest();
            return StagedFile{newFile(files, *downloads[k].entry), 0, downloads[k].digest.get()};
        },
        [&files, &downloads](std::size_t k) {
            Download& download = downloads[k];
            const std::string found = detail::finishDigest(download.digest.get());
            // A finished download needs its digest no more: a release of many
            // files holds one context per transfer in flight, not per file.
            download.digest.reset();
            if (found == download.entry->sha256) {
                download.identity = detail::openListed(files, download.entry->path).identity();
                return Staging::Verdict::Done;
            }
            if (download.continued && !download.startedOver) {
                download.startedOver = true;
                return Staging::Verdict::Again;
            }
            files.removeFile(download.entry->path);
            fail("file_hash");
        },
    };
}

void DownloadArea::remove(const Directory& root) {
    files_ = Directory();
    lock_ = File();
    directory_ = Directory();
    root.removeTree(name_);
}

}  // namespace kelvaris::update::fetch
