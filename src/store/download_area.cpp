#include "store/download_area.hpp"

#include "base/diagnostics.hpp"
#include "base/failure.hpp"

#include <vector>

namespace kelvaris::update::detail {
namespace {

using platform::Directory;
using platform::File;
using platform::Kind;

// Inside a download area: its lock, the downloaded files at their release
// paths, and the parts of forms by form name.
constexpr const char* areaFiles = "files";
constexpr const char* areaForms = "forms";
constexpr std::size_t pieceBytes = 65536;

}  // namespace

DownloadArea::DownloadArea(const Directory& root, const std::string& digest,
                           const Directory::Codes& codes)
    : name_(std::string(downloadAreaPrefix) + digest), codes_(codes) {
    root.makeDirectory(name_);
    directory_ = root.child(name_, Missing::Fail, codes_);
    lock_ = File(directory_, lockName, File::Mode::Lock);
    files_ = directory_.child(areaFiles, Missing::Create, codes_);
    forms_ = directory_.child(areaForms, Missing::Create, codes_);
}

DownloadArea::Held DownloadArea::held(const Entry& entry) const {
    const Kind kind = files_.kind(entry.path);
    if (kind == Kind::Missing) return {};
    try {
        if (kind == Kind::Regular) {
            File earlier = openListed(files_, entry.path);
            // Taken before the hash: a write during it changes the identity.
            const platform::FileIdentity identity = earlier.identity();
            if (earlier.linkCount() != 1) {
                // Not the store's file: only this name of it goes.
            } else if (identity.size < entry.size) {
                return {Held::Part, identity.size, {}};
            } else if (identity.size == entry.size &&
                       hashThrough(earlier, nullptr, entry.size, "file_size").sha256 ==
                           entry.sha256) {
                return {Held::Finished, identity.size, identity};
            }
        }
    } catch (const Error&) {
    }
    remove(entry);
    return {};
}

File DownloadArea::create(const Entry& entry) const {
    const auto [parent, leaf] = files_.holder(entry.path, Missing::Create, codes_);
    const Kind existing = parent.kind(leaf);
    require(existing != Kind::Unknown, codes_.status);
    require(existing == Kind::Missing, "http_target_exists");
    try {
        return File(parent, leaf, File::Mode::New, platform::Access::Private);
    } catch (const Error& error) {
        if (hasCode(error, "disk_space")) throw;
        fail("http_file_open");
    }
}

std::optional<DownloadArea::Part> DownloadArea::continued(const Entry& entry,
                                                          Sha256& digest) const {
    if (files_.kind(entry.path) != Kind::Regular) return std::nullopt;
    try {
        File part(files_, entry.path, File::Mode::Append, platform::Access::Private);
        require(part.linkCount() == 1, "http_file_open");
        std::vector<std::uint8_t> piece(pieceBytes);
        std::uint64_t held = 0;
        while (const std::size_t got = part.read(piece.data(), piece.size())) {
            require(held + got < entry.size, "file_size");
            require(digest.update(std::span(piece.data(), got)), "crypto_digest");
            held += got;
        }
        return Part{std::move(part), held};
    } catch (const Error&) {
        files_.removeFile(entry.path);
        return std::nullopt;
    }
}

void DownloadArea::remove(const Entry& entry) const {
    if (files_.kind(entry.path) == Kind::Directory)
        files_.removeTree(entry.path);
    else
        files_.removeFile(entry.path);
}

platform::FileIdentity DownloadArea::identity(const Entry& entry) const {
    return openListed(files_, entry.path).identity();
}

std::uint64_t DownloadArea::heldForm(const std::string& form, std::uint64_t size) const {
    if (form.empty() || forms_.kind(form) != Kind::Regular) return 0;
    try {
        const File part(forms_, form, File::Mode::Read);
        const std::uint64_t bytes = part.size();
        return bytes < size ? bytes : 0;
    } catch (const Error&) {
        return 0;
    }
}

std::optional<DownloadArea::Part> DownloadArea::continuedForm(
    const std::string& form, std::uint64_t size,
    const std::function<void(std::span<const std::uint8_t>)>& replay) const {
    if (forms_.kind(form) != Kind::Regular) return std::nullopt;
    try {
        File held(forms_, form, File::Mode::Append, platform::Access::Private);
        require(held.linkCount() == 1, "http_file_open");
        std::vector<std::uint8_t> piece(pieceBytes);
        std::uint64_t bytes = 0;
        while (const std::size_t got = held.read(piece.data(), piece.size())) {
            require(bytes + got < size, "file_size");
            replay(std::span(piece.data(), got));
            bytes += got;
        }
        return Part{std::move(held), bytes};
    } catch (const Error&) {
        forms_.removeFile(form);
        return std::nullopt;
    }
}

File DownloadArea::createForm(const std::string& form) const {
    forms_.removeFile(form);
    return File(forms_, form, File::Mode::New, platform::Access::Private);
}

void DownloadArea::removeForm(const std::string& form) const { forms_.removeFile(form); }

void DownloadArea::keepForms(const std::set<std::string>& names) const {
    std::vector<std::string> stale;
    try {
        forms_.list([&](const std::string& name, Kind) {
            if (!names.contains(name)) stale.push_back(name);
        });
    } catch (...) {
        diagnoseCurrentException("stale forms not removed");
        return;
    }
    for (const std::string& name : stale) {
        if (forms_.kind(name) == Kind::Directory)
            forms_.removeTree(name);
        else
            forms_.removeFile(name);
    }
}

void DownloadArea::remove(const Directory& root) {
    files_ = Directory();
    forms_ = Directory();
    lock_ = File();
    directory_ = Directory();
    root.removeTree(name_);
}

}  // namespace kelvaris::update::detail
