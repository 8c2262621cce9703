// The download area of one manifest: the files a fetch of that release has
// finished or begun, kept across runs so that the next fetch of the same
// release continues where the last one stopped. Everything about continuing
// a download lives here: what an earlier run left, a part continued after
// its bytes are hashed again, a file started over when a server ignores a
// range, and the check of a finished file against its listed digest.
#pragma once

#include "fetch/forms.hpp"
#include "fetch/transfers.hpp"
#include "store/store.hpp"
#include "verification/crypto.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kelvaris::update::fetch {

// One way to the bytes of a listed file: a resource on the server, and for a
// patch the held file it applies to.
struct Route {
    enum class Kind { Raw, Compressed, Patch };
    Kind kind = Kind::Raw;
    // A form's URL, as the hints name it; empty for the raw file, whose URL
    // is composed only when it is asked for (resource).
    std::string url;
    // The resource's bytes: the listed size of a raw file, the hint's of a
    // form.
    std::uint64_t size = 0;
    // A form's file name, also its part's name in the area.
    std::string form;
    // A patch's base, opened for reading: a file of a kept release or one
    // this area finished. It may fail: the route is then passed over.
    std::function<platform::File()> base;
};

// After this many failures in a row of the forms of one kind (patches, or
// compressed forms), a fetch asks for no more of that kind: the files still
// to come take their next route from the start. A server that fails them
// all (a folder answering 503) costs a few requests, not one per file.
inline constexpr unsigned formKindFailures = 3;

struct FormWork;

// One listed file to download, and the digest of its bytes so far.
struct Download {
    Download();
    ~Download();
    Download(Download&&) noexcept;
    Download& operator=(Download&&) noexcept;

    const Entry* entry = nullptr;
    std::optional<detail::Sha256> digest;
    // It continued a part an earlier run left; it started over since.
    bool continued = false;
    bool startedOver = false;
    // The finished file's identity once its digest matched.
    platform::FileIdentity identity;
    // The ways to the file, cheapest first; the raw file is the last, and
    // the only one without hints.
    std::vector<Route> routes;
    std::size_t route = 0;
    // While a form is decoded: its base, its result and its decoder. A
    // result that did not hash right is removed with it.
    std::unique_ptr<FormWork> form;
};

// The resource a download's current route asks for: a form's URL, or the
// raw file below rawBase (the release's directory on the server, ending in
// "/"); a form is asked once, the raw file again after a transient failure.
// Composed as a transfer starts, so that no URL is held for each of the
// files still waiting.
FileDownload resource(const Download& download, std::string_view rawBase);

class DownloadArea {
public:
    // The area's name in the store root: this and the manifest digest.
    static constexpr const char* prefix = detail::downloadAreaPrefix;

    // What the area holds of one listed file from an earlier run.
    struct Held {
        enum Kind { Nothing, Part, Finished } kind = Nothing;
        std::uint64_t bytes = 0;
        // A finished file's identity when its bytes were hashed.
        platform::FileIdentity identity;
    };

    // The area of the manifest with this digest in the store root, made when
    // missing and locked for the life of the object, so that no other
    // process removes it meanwhile.
    DownloadArea(const platform::Directory& root, const std::string& digest);

    const std::string& name() const noexcept { return name_; }
    const platform::Directory& files() const noexcept { return files_; }

    // A finished file is checked in place; a shorter one is a part to
    // continue; anything else at its name is removed. A file with a second
    // name was linked there from elsewhere and is never written to or
    // adopted: only this name of it goes.
    Held held(const Entry& entry) const;

    // The bytes a form's part holds from an earlier run (0 without one),
    // when it is shorter than the form.
    std::uint64_t heldForm(const Route& route) const;
    // Removes the parts of every form not named.
    void keepForms(const std::set<std::string>& names) const;

    // The steps of downloading each of `downloads` into the area (see
    // Staging), each by its routes in order. Bytes that are not the listed
    // ones are never kept for a later run. A file that continued a part and
    // does not match its digest is downloaded once more from its first
    // byte, in the same run, before it fails "file_hash": the part's own
    // bytes may be what was wrong. A form that fails (missing, a server
    // error, a broken transfer, longer or shorter than hinted, not decoding,
    // a result that does not hash right, a base that cannot be opened) is
    // given up at once, its part and result removed, for the next route, and
    // so is every form of a kind that failed formKindFailures times in a
    // row; a form's part is kept for a later run only when the fetch ends
    // otherwise, and its result never is.
    Staging staging(std::vector<Download>& downloads, std::string_view rawBase) const;

    // Removes the area once its release is installed. Every handle inside it
    // is closed first: Windows deletes no file that is open without delete
    // sharing (the area's lock), nor a directory whose entries are still
    // open. The store lock, still held, keeps every other fetch away.
    void remove(const platform::Directory& root);

private:
    std::string name_;
    platform::Directory directory_;
    platform::File lock_;
    platform::Directory files_;
    // The parts of compressed forms and patches, by form name.
    platform::Directory forms_;
};

}  // namespace kelvaris::update::fetch
