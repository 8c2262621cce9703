// How the files of a release travel into the store's download area: the
// routes to each file (the raw file, a compressed form, a patch), a part
// continued after its bytes are hashed again, a file started over when a
// server ignores a range, a form given up for the next route. The files
// themselves, and the verdict on each finished one, are the store's.
#pragma once

#include "fetch/forms.hpp"
#include "fetch/mirrors.hpp"
#include "fetch/transfers.hpp"
#include "store/store.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvaris::update::fetch {

// One way to the bytes of a listed file: a resource on the server, and for a
// patch the held file it applies to.
struct Route {
    enum class Kind { Raw, Compressed, Patch };
    Kind kind = Kind::Raw;
    // A form's path below a mirror's base URL, as the hints name it; empty
    // for the raw file, whose URL is composed only when it is asked for
    // (resource).
    std::string url;
    // The resource's bytes: the listed size of a raw file, the hint's of a
    // form.
    std::uint64_t size = 0;
    // A form's file name, also its part's name in the area.
    std::string form;
    // A patch's base, opened for reading: a file the store holds. It may
    // fail: the route is then passed over.
    detail::StoreUpdate::Opener base;
    // The base's content, as the hints name it.
    detail::StoreUpdate::Content baseContent;
};

// After this many failures in a row of the forms of one kind (patches, or
// compressed forms), a fetch asks for no more of that kind: the files still
// to come take their next route from the start. A server that fails them
// all (a folder answering 503) costs a few requests, not one per file.
inline constexpr unsigned formKindFailures = 3;

struct FormWork;

// Where a release's raw files are on each mirror: below the release's
// directory by their paths, or, where its hint file says so, once each below
// byHashFolder by their SHA-256.
struct RawFiles {
    enum class Names { ByPath, ByHash };
    std::string folder;  // below a mirror's base URL, ending in "/"
    Names names = Names::ByPath;
    // The raw file of entry below a mirror's base URL.
    std::string name(const Entry& entry) const {
        return folder + (names == Names::ByHash ? std::string(entry.sha256) : encodePath(entry.path));
    }
};

// One listed file to download, and the digest of its bytes so far.
struct Download {
    Download();
    ~Download();
    Download(Download&&) noexcept;
    Download& operator=(Download&&) noexcept;

    const Entry* entry = nullptr;
    std::size_t index = 0;  // the entry's place in the manifest
    std::optional<detail::Sha256> digest;
    // It continued a part an earlier run left; it started over since.
    bool continued = false;
    bool startedOver = false;
    // The ways to the file, cheapest first; the raw file is the last, and
    // the only one without hints.
    std::vector<Route> routes;
    std::size_t route = 0;
    // The bytes an earlier run left of the first route, and of the raw file.
    std::uint64_t heldBytes = 0;
    std::uint64_t rawHeld = 0;
    // While a form is decoded: its base, its result and its decoder. A
    // result that did not hash right is removed with it.
    std::unique_ptr<FormWork> form;
    // The mirror the current route is asked from (none before its first
    // request), the mirrors it was asked from so far (bits), and the most
    // telling of their failures.
    static constexpr std::size_t noMirror = ~std::size_t{0};
    std::size_t mirror = noMirror;
    std::uint32_t triedMirrors = 0;
    Refusals refusals;
};

// The resource a download's current route asks for at its mirror (the first
// one mirrors offers, for a download not yet asked): a form below the
// mirror's base URL, or the raw file where raw says; a form is asked once, the raw file again after
// a transient failure. Composed as a transfer starts, so that no URL is held
// for each of the files still waiting.
FileDownload resource(Download& download, const Mirrors& mirrors, const RawFiles& raw);

// The steps of downloading each of `downloads` into the update's download
// area (see Staging), each by its routes in order. Bytes that are not the
// listed ones are never kept for a later run. A file that continued a part
// and does not match its digest is downloaded once more from its first
// byte, in the same run, before it fails "file_hash": the part's own bytes
// may be what was wrong. A form that fails (missing, a server error, a
// broken transfer, longer or shorter than hinted, not decoding, a result
// that does not hash right, a base that cannot be opened) is given up at
// once, its part and result removed, for the next route, and so is every
// form of a kind that failed formKindFailures times in a row; a form's part
// is kept for a later run only when the fetch ends otherwise, and its result
// never is.
//
// With several mirrors, a route that fails at its mirror for a reason of
// that mirror (a connection, a status, a stall; for the raw file also a
// size or a hash) is asked at the next healthy mirror that was not asked
// for it yet, before anything else: the bytes held are continued with a
// range after a transport failure, and discarded after wrong bytes. A form
// whose bytes decode wrong gives way to the next route, as with one server.
// A transient failure moves at once while such a mirror is left. When every
// mirror failed a route, the most telling of its failures is the fetch's.
Staging staging(detail::StoreUpdate& update, std::vector<Download>& downloads, Mirrors& mirrors,
                const RawFiles& raw);

}  // namespace kelvaris::update::fetch
