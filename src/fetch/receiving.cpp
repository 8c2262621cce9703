#include "fetch/receiving.hpp"

#include "base/diagnostics.hpp"
#include "fetch/http.hpp"

#include <array>

namespace kelvaris::update::fetch {
namespace {

using detail::DownloadArea;
using platform::File;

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

// The raw file of a download as it starts: a part held from an earlier run
// is continued after its bytes are hashed, else a new file is made.
StagedFile openRaw(const DownloadArea& area, Download& download) {
    const Entry& entry = *download.entry;
    download.digest.emplace();
    if (std::optional<DownloadArea::Part> part = area.continued(entry, *download.digest)) {
        download.continued = part->bytes > 0;
        return StagedFile{std::move(part->file), part->bytes, &*download.digest, nullptr, {}};
    }
    download.digest.emplace();
    return StagedFile{area.create(entry), 0, &*download.digest, nullptr, {}};
}

// Whether a form's part held from an earlier attempt or run is continued.
enum class Part { Keep, Discard };

// The failures of a route that are its mirror's: a transport failure of any
// route, and for the raw file also bytes that are not the listed ones (a
// form's wrong bytes are the form's, and give way to the next route).
enum class MirrorFault { None, Transport, WrongBytes };
MirrorFault mirrorFault(const Download& download, std::string_view why) {
    if (telling(why) == Telling::Transport) return MirrorFault::Transport;
    if (download.routes[download.route].kind != Route::Kind::Raw) return MirrorFault::None;
    for (const std::string_view code : {"file_hash", "http_file_size", "http_body_limit"})
        if (why == code) return MirrorFault::WrongBytes;
    return MirrorFault::None;
}

// The same route of a download at the next healthy mirror not asked for it
// yet, after a failure of its mirror: what it holds is continued there after
// a transport failure and discarded after wrong bytes. None with one mirror,
// or when every one was asked.
std::optional<FileDownload> elsewhere(const DownloadArea& area, Download& download,
                                      Mirrors& mirrors, std::string_view why,
                                      const RawFiles& raw) {
    const MirrorFault fault = mirrorFault(download, why);
    if (fault == MirrorFault::None || download.mirror == Download::noMirror) return std::nullopt;
    mirrors.failed(download.mirror);
    download.refusals.keep(Error(std::string(why)));
    const std::optional<std::size_t> next = mirrors.after(download.mirror, download.triedMirrors);
    if (!next) return std::nullopt;
    detail::diagnose("a download moved from mirror " + std::to_string(download.mirror) +
                     " to mirror " + std::to_string(*next) + ": " + std::string(why));
    if (fault == MirrorFault::WrongBytes) {
        area.remove(*download.entry);
        download.continued = false;
        download.startedOver = false;
    }
    download.mirror = *next;
    download.triedMirrors |= mirrorBit(*next);
    return resource(download, mirrors, raw);
}

// A download that no mirror and no route can make: the most telling of its
// failures at the mirrors is the fetch's, when it tells more than the last.
std::optional<FileDownload> mostTelling(const Download& download, const Mirrors& mirrors) {
    if (mirrors.size() > 1 && !download.refusals.empty()) download.refusals.raise();
    return std::nullopt;
}

}  // namespace

// A form being decoded into the area. The result is removed unless it was
// finished: only a result that hashed right stays.
struct FormWork {
    FormWork(const DownloadArea& area, const Entry& entry) : area_(area), entry_(entry) {}
    ~FormWork() {
        decoder.reset();
        output = File();
        if (!done) area_.remove(entry_);
    }
    FormWork(const FormWork&) = delete;
    FormWork& operator=(const FormWork&) = delete;

    File base;
    File output;
    std::optional<FormDecoder> decoder;
    bool done = false;

private:
    const DownloadArea& area_;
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
StagedFile openForm(const DownloadArea& area, Download& download, Part part) {
    const Entry& entry = *download.entry;
    const Route& route = download.routes[download.route];
    download.form.reset();
    area.remove(entry);
    auto work = std::make_unique<FormWork>(area, entry);
    if (route.base) work->base = route.base();
    work->output = area.create(entry);
    work->decoder.emplace(work->output, entry.size, route.base ? &work->base : nullptr);
    File held;
    std::uint64_t bytes = 0;
    bool replayed = false;
    std::optional<DownloadArea::Part> continued;
    if (part == Part::Keep)
        continued = area.continuedForm(route.form, route.size,
                                       [&](std::span<const std::uint8_t> piece) {
                                           replayed = true;
                                           work->decoder->feed(piece);
                                       });
    if (continued) {
        held = std::move(continued->file);
        bytes = continued->bytes;
    } else if (replayed) {
        // The part held could not be continued after some of it was
        // decoded: the form starts afresh.
        work.reset();
        return openForm(area, download, Part::Discard);
    } else {
        held = area.createForm(route.form);
    }
    download.form = std::move(work);
    return StagedFile{std::move(held), bytes, nullptr, &*download.form->decoder, {}};
}

// The file of a download's route as it starts. A form that cannot start
// (its base is gone), or of a kind given up, is passed over for the next
// route.
StagedFile openRoute(const DownloadArea& area, Download& download, Part part,
                     const Mirrors& mirrors, const RawFiles& raw, const FormRecord& record) {
    const std::size_t first = download.route;
    for (;;) {
        StagedFile staged;
        const Route& route = download.routes[download.route];
        if (record.givenUp(route.kind)) {
            area.removeForm(route.form);
            ++download.route;
            continue;
        }
        if (route.kind == Route::Kind::Raw) {
            staged = openRaw(area, download);
        } else {
            try {
                staged = openForm(area, download, part);
            } catch (const Error& error) {
                download.form.reset();
                area.removeForm(download.routes[download.route].form);
                if (detail::hasCode(error, "disk_space")) throw;
                ++download.route;
                continue;
            }
        }
        if (download.route != first) staged.route = resource(download, mirrors, raw);
        return staged;
    }
}

}  // namespace

FileDownload resource(Download& download, const Mirrors& mirrors, const RawFiles& raw) {
    if (download.mirror == Download::noMirror) {
        download.mirror = mirrors.first();
        download.triedMirrors = mirrorBit(download.mirror);
    }
    const Route& route = download.routes[download.route];
    const std::string url = mirrors.base(download.mirror) +
                            (route.kind == Route::Kind::Raw ? raw.name(*download.entry)
                                                            : route.url);
    const FileDownload::Attempts attempts = route.kind == Route::Kind::Raw
                                                ? FileDownload::Attempts::Retried
                                                : FileDownload::Attempts::Once;
    const RequestForm form = route.kind == Route::Kind::Raw          ? RequestForm::Raw
                             : route.kind == Route::Kind::Compressed ? RequestForm::Compressed
                                                                     : RequestForm::Patch;
    return FileDownload{url, route.size, download.entry->size, attempts, form};
}

Staging staging(detail::StoreUpdate& update, std::vector<Download>& downloads, Mirrors& mirrors,
                const RawFiles& raw) {
    const DownloadArea& area = update.area();
    // Shared by the steps, for the whole download.
    const auto record = std::make_shared<FormRecord>();
    return Staging{
        [&area, &downloads, &mirrors, &raw, record](std::size_t k) {
            return openRoute(area, downloads[k], Part::Keep, mirrors, raw, *record);
        },
        [&area, &downloads, &mirrors, &raw, record](std::size_t k) {
            Download& download = downloads[k];
            if (download.form)
                return openRoute(area, download, Part::Discard, mirrors, raw, *record);
            area.remove(*download.entry);
            download.digest.emplace();
            return StagedFile{area.create(*download.entry), 0, &*download.digest, nullptr, {}};
        },
        [&update, &area, &downloads, &mirrors, record](std::size_t k) {
            Download& download = downloads[k];
            // Whatever the verdict, the mirror answered in full.
            mirrors.served(download.mirror);
            if (download.form) {
                const Route& route = download.routes[download.route];
                const std::string found = download.form->decoder->finish();
                download.form->output.close();
                require(found == download.entry->sha256, "file_hash");
                record->succeeded(route.kind);
                download.form->done = true;
                download.form.reset();
                area.removeForm(route.form);
                // The decoder's result hashed right: the store keeps it.
                update.accept(download.index, found);
                return Staging::Verdict::Done;
            }
            require(download.digest.has_value(), "crypto_digest");
            const std::string found = download.digest->finish();
            // A finished download needs its digest no more: a release of many
            // files holds one context per transfer in flight, not per file.
            download.digest.reset();
            if (update.accept(download.index, found)) return Staging::Verdict::Done;
            if (download.continued && !download.startedOver) {
                download.startedOver = true;
                return Staging::Verdict::Again;
            }
            detail::diagnose("downloaded " + std::string(download.entry->path) + ": SHA-256 " +
                             found + ", the manifest lists " + std::string(download.entry->sha256));
            fail("file_hash");
        },
        [&area, &downloads, &mirrors, &raw, record](
            std::size_t k, std::string_view why) -> std::optional<FileDownload> {
            Download& download = downloads[k];
            if (std::optional<FileDownload> other =
                    elsewhere(area, download, mirrors, why, raw))
                return other;
            if (!download.form || !formFault(why) || download.route + 1 >= download.routes.size())
                return mostTelling(download, mirrors);
            record->failed(download.routes[download.route].kind);
            download.form.reset();
            area.removeForm(download.routes[download.route].form);
            ++download.route;
            download.digest.emplace();
            download.continued = false;
            download.startedOver = false;
            // The next route starts at the first healthy mirror again.
            download.mirror = Download::noMirror;
            download.refusals = {};
            return resource(download, mirrors, raw);
        },
        [&downloads, &mirrors](std::size_t k) {
            const Download& download = downloads[k];
            return download.mirror != Download::noMirror &&
                   mirrors.after(download.mirror, download.triedMirrors).has_value();
        },
    };
}

}  // namespace kelvaris::update::fetch
