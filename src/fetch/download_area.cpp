#include "fetch/download_area.hpp"

#include "base/diagnostics.hpp"
#include "fetch/http.hpp"
#include "fetch/stage.hpp"
#include "store/transaction.hpp"

#include <array>

namespace kelvaris::update::fetch {
namespace {

using platform::Directory;
using platform::File;
using platform::Kind;

// Inside a download area: its lock, the downloaded files at their release
// paths, and the parts of forms by form name.
constexpr const char* areaFiles = "files";
constexpr const char* areaForms = "forms";

// The failures of a form that another route may not have: the server lacks
// it, fails to answer it (an error status, a broken or refused connection)
// or it is not what the hint said, it does not decode, or its result is
// wrong. A link that stalls (the stall rule, which holds whatever the
// route), a full disk or cancellation end the fetch.
bool formFault(std::string_view why) {
    for (const std::string_view code :
         {"http_status", "http_transfer", "http_timeout", "http_header_limit", "http_body_limit",
          "http_file_size", "file_hash", "form_invalid", "file_map"})
        if (why == code) return true;
    return false;
}

// How the forms of each kind fared so far in one fetch: a kind whose forms
// failed formKindFailures times in a row is asked for no more.
class FormRecord {
public:
    bool givenUp(Route::Kind kind) const {
        return kind != Route::Kind::Raw && inARow_[slot(kind)] >= formKindFailures;
    }
    void failed(Route::Kind kind) { ++inARow_[slot(kind)]; }
    void succeeded(Route::Kind kind) { inARow_[slot(kind)] = 0; }

private:
    static std::size_t slot(Route::Kind kind) { return static_cast<std::size_t>(kind); }
    std::array<unsigned, 3> inARow_{};
};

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

// The raw file of a download as it starts: a part held from an earlier run
// is continued after its bytes are hashed, else a new file is made.
StagedFile openRaw(const Directory& files, Download& download) {
    const Entry& entry = *download.entry;
    download.digest.emplace();
    if (files.kind(entry.path) == Kind::Regular) {
        try {
            File part(files, entry.path, File::Mode::Append, platform::Access::Private);
            require(part.linkCount() == 1, "http_file_open");
            std::vector<std::uint8_t> piece(65536);
            std::uint64_t held = 0;
            while (const std::size_t got = part.read(piece.data(), piece.size())) {
                require(held + got < entry.size, "file_size");
                require(download.digest->update(std::span(piece.data(), got)), "crypto_digest");
                held += got;
            }
            download.continued = held > 0;
            return StagedFile{std::move(part), held, &*download.digest, nullptr, {}};
        } catch (const Error&) {
            files.removeFile(entry.path);
            download.digest.emplace();
        }
    }
    return StagedFile{newFile(files, entry), 0, &*download.digest, nullptr, {}};
}

// Whether a form's part held from an earlier attempt or run is continued.
enum class Part { Keep, Discard };

}  // namespace

// A form being decoded into the area. The result is removed unless it was
// finished: only a result that hashed right stays.
struct FormWork {
    FormWork(const Directory& files, const Entry& entry) : files_(files), entry_(entry) {}
    ~FormWork() {
        decoder.reset();
        output = File();
        if (!done) files_.removeFile(entry_.path);
    }
    FormWork(const FormWork&) = delete;
    FormWork& operator=(const FormWork&) = delete;

    File base;
    File output;
    std::optional<FormDecoder> decoder;
    bool done = false;

private:
    const Directory& files_;
    const Entry& entry_;
};

Download::Download() = default;
Download::~Download() = default;
Download::Download(Download&&) noexcept = default;
Download& Download::operator=(Download&&) noexcept = default;

namespace {

// The form of a download's route as it starts: its result made anew (a part
// or a result of an earlier run at the file's name is dropped), its part
// continued when one is held, its held bytes decoded again.
StagedFile openForm(const Directory& files, const Directory& forms, Download& download,
                    Part part) {
    const Entry& entry = *download.entry;
    const Route& route = download.routes[download.route];
    download.form.reset();
    files.removeFile(entry.path);
    auto work = std::make_unique<FormWork>(files, entry);
    if (route.base) work->base = route.base();
    work->output = newFile(files, entry);
    work->decoder.emplace(work->output, entry.size, route.base ? &work->base : nullptr);
    File held;
    std::uint64_t bytes = 0;
    if (part == Part::Keep && forms.kind(route.form) == Kind::Regular) {
        try {
            held = File(forms, route.form, File::Mode::Append, platform::Access::Private);
            require(held.linkCount() == 1, "http_file_open");
            std::vector<std::uint8_t> piece(65536);
            while (const std::size_t got = held.read(piece.data(), piece.size())) {
                require(bytes + got < route.size, "file_size");
                work->decoder->feed(std::span(piece.data(), got));
                bytes += got;
            }
        } catch (const Error&) {
            held = File();
            work.reset();
            forms.removeFile(route.form);
            return openForm(files, forms, download, Part::Discard);
        }
    } else {
        forms.removeFile(route.form);
        held = File(forms, route.form, File::Mode::New, platform::Access::Private);
    }
    download.form = std::move(work);
    return StagedFile{std::move(held), bytes, nullptr, &*download.form->decoder, {}};
}

// The file of a download's route as it starts. A form that cannot start
// (its base is gone), or of a kind given up, is passed over for the next
// route.
StagedFile openRoute(const Directory& files, const Directory& forms, Download& download,
                     Part part, std::string_view rawBase, const FormRecord& record) {
    const std::size_t first = download.route;
    for (;;) {
        StagedFile staged;
        const Route& route = download.routes[download.route];
        if (record.givenUp(route.kind)) {
            forms.removeFile(route.form);
            ++download.route;
            continue;
        }
        if (route.kind == Route::Kind::Raw) {
            staged = openRaw(files, download);
        } else {
            try {
                staged = openForm(files, forms, download, part);
            } catch (const Error& error) {
                download.form.reset();
                forms.removeFile(download.routes[download.route].form);
                if (detail::hasCode(error, "disk_space")) throw;
                ++download.route;
                continue;
            }
        }
        if (download.route != first) staged.route = resource(download, rawBase);
        return staged;
    }
}

}  // namespace

DownloadArea::DownloadArea(const Directory& root, const std::string& digest)
    : name_(std::string(prefix) + digest) {
    root.makeDirectory(name_);
    directory_ = root.child(name_, Missing::Fail, fetchCodes);
    lock_ = File(directory_, detail::lockName, File::Mode::Lock);
    files_ = directory_.child(areaFiles, Missing::Create, fetchCodes);
    forms_ = directory_.child(areaForms, Missing::Create, fetchCodes);
}

std::uint64_t DownloadArea::heldForm(const Route& route) const {
    if (route.form.empty() || forms_.kind(route.form) != Kind::Regular) return 0;
    try {
        const File part(forms_, route.form, File::Mode::Read);
        const std::uint64_t bytes = part.size();
        return bytes < route.size ? bytes : 0;
    } catch (const Error&) {
        return 0;
    }
}

void DownloadArea::keepForms(const std::set<std::string>& names) const {
    std::vector<std::string> stale;
    try {
        forms_.list([&](const std::string& name, Kind) {
            if (!names.contains(name)) stale.push_back(name);
        });
    } catch (...) {
        detail::diagnoseCurrentException("stale forms not removed");
        return;
    }
    for (const std::string& name : stale) {
        if (forms_.kind(name) == Kind::Directory)
            forms_.removeTree(name);
        else
            forms_.removeFile(name);
    }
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

FileDownload resource(const Download& download, std::string_view rawBase) {
    const Route& route = download.routes[download.route];
    const std::string url = route.kind == Route::Kind::Raw
                                ? std::string(rawBase) + encodePath(download.entry->path)
                                : route.url;
    const FileDownload::Attempts attempts = route.kind == Route::Kind::Raw
                                                ? FileDownload::Attempts::Retried
                                                : FileDownload::Attempts::Once;
    return FileDownload{url, route.size, download.entry->size, attempts};
}

Staging DownloadArea::staging(std::vector<Download>& downloads, std::string_view rawBase) const {
    const Directory& files = files_;
    const Directory& forms = forms_;
    // Shared by the steps, for the whole download.
    const auto record = std::make_shared<FormRecord>();
    return Staging{
        [&files, &forms, &downloads, rawBase, record](std::size_t k) {
            return openRoute(files, forms, downloads[k], Part::Keep, rawBase, *record);
        },
        [&files, &forms, &downloads, rawBase, record](std::size_t k) {
            Download& download = downloads[k];
            if (download.form)
                return openRoute(files, forms, download, Part::Discard, rawBase, *record);
            files.removeFile(download.entry->path);
            download.digest.emplace();
            return StagedFile{newFile(files, *download.entry), 0, &*download.digest, nullptr, {}};
        },
        [&files, &forms, &downloads, record](std::size_t k) {
            Download& download = downloads[k];
            if (download.form) {
                const Route& route = download.routes[download.route];
                require(download.form->decoder->finish() == download.entry->sha256, "file_hash");
                record->succeeded(route.kind);
                download.form->output.close();
                download.form->done = true;
                download.form.reset();
                forms.removeFile(route.form);
                download.identity = detail::openListed(files, download.entry->path).identity();
                return Staging::Verdict::Done;
            }
            require(download.digest.has_value(), "crypto_digest");
            const std::string found = download.digest->finish();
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
        [&forms, &downloads, rawBase, record](std::size_t k,
                                              std::string_view why) -> std::optional<FileDownload> {
            Download& download = downloads[k];
            if (!download.form || !formFault(why) || download.route + 1 >= download.routes.size())
                return std::nullopt;
            record->failed(download.routes[download.route].kind);
            download.form.reset();
            forms.removeFile(download.routes[download.route].form);
            ++download.route;
            download.digest.emplace();
            download.continued = false;
            download.startedOver = false;
            return resource(download, rawBase);
        },
    };
}

void DownloadArea::remove(const Directory& root) {
    files_ = Directory();
    forms_ = Directory();
    lock_ = File();
    directory_ = Directory();
    root.removeTree(name_);
}

}  // namespace kelvaris::update::fetch
