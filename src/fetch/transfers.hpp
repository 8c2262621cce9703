// Transfers of the fetch: a small pool of reused connections driven by the
// HTTP library's multi interface on the calling thread, one request per
// attempt, and the rules that decide when an attempt has failed and whether
// another one may follow. Every callback of the HTTP library, and with it
// every progress report and cancellation poll, runs on the calling thread,
// inside the caller's call; the bytes received are hashed on the digest
// thread (digests.hpp), and names are resolved on the HTTP library's own
// short-lived threads.
#pragma once

#include "base/workers.hpp"
#include "fetch/http.hpp"
#include "verification/crypto.hpp"


#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvaris::update::fetch {

// What one transfer holds at most: its files (the staged file; for a form
// its part, its result and a patch's base) and, as it connects, a name
// lookup's sockets or two sockets tried at once. Besides: while transfers
// run, the calling thread opens a file's directories two at a time, and the
// pool keeps the connections that earlier requests left.
inline constexpr detail::HandleUse transferHandles{6, 8};

// A release file fails "http_timeout" when it moves fewer bytes than this per
// second over the stall period (the source's request time-out), however long
// the whole file takes.
inline constexpr std::uint64_t minimumBytesPerSecond = 1024;

// A reset, a time-out or a 5xx status of a resource asked Retried (a raw
// file, the manifest, the signature) is tried again this many times in a row
// at most; an attempt that brought at least the minimum rate's bytes of a
// stall period that the resource never had before starts the count again.
// Pauses grow from the first one, doubling.
inline constexpr unsigned maxRetries = 3;
inline constexpr std::chrono::milliseconds firstRetryPause{250};

// One GET of url into sink over the fetch's connections, bounded by the
// source's request time-out; polls controls before and after and reports
// progress while it runs. Succeeds only on status 200 (or a 206 continuing
// what the sink already holds) with a body within the sink's limit. A reset,
// a time-out or a 5xx status is tried again a few times, continuing from the
// bytes held (the rules below).
void download(Connections& connections, const std::string& url, const HttpSource& source,
              Sink& sink, const FetchControls& controls, const FetchProgress& progress);

// One release file as one resource on the server: where it is and its size,
// which is both the body limit and the length it must have; the file's
// listed size, which its completion adds to the progress (a compressed form
// or a patch is shorter than the file it makes); and how often it is asked.
// A file's raw resource is asked again after a reset, a time-out or a 5xx
// status (Retried); a compressed form or a patch is only one of the ways to
// its file, so its first failed answer gives way to the next one at once
// (Once), and no pause of it counts against the stall rule.
struct FileDownload {
    enum class Attempts { Retried, Once };
    std::string url;
    std::uint64_t size = 0;
    std::uint64_t listed = 0;
    Attempts attempts = Attempts::Retried;
    RequestForm form = RequestForm::Raw;
};

// A staged file handed to the download, with the bytes it already holds; a
// file holding some continues with a ranged request after them.
struct StagedFile {
    platform::File file;
    std::uint64_t held = 0;
    // The digest of the held bytes, fed with every byte that arrives; the
    // caller owns it.
    detail::Sha256* digest = nullptr;
    // For a compressed form or a patch: the decoder that every byte that
    // arrives is fed to after it is stored (the held bytes were fed
    // already); the caller owns it.
    FormDecoder* decoder = nullptr;
    // Set when the file comes from another resource than the one it was
    // asked from so far (a route that could not start was passed over): the
    // download then asks that one, with its size, its listed size and its
    // attempts, and feeds the digest and the decoder given here.
    std::optional<FileDownload> route;
};

// The staged files belong to the caller, which alone knows their paths. The
// same three steps serve every resource, in memory or in a file.
struct Staging {
    // The file of download `index`, before its first request: a part held
    // from an earlier attempt or run is continued.
    std::function<StagedFile(std::size_t index)> open;
    // A new, empty file in place of the one of download `index`, whose
    // contents are discarded, with a fresh digest; called when a server
    // ignored a range, or when nothing is left to ask a range for. When its
    // route cannot start again, the file of the next one, with that route
    // set (and the bytes it holds, as open).
    std::function<StagedFile(std::size_t index)> startOver;
    // Download `index` is complete and its file closed: Done, or Again to
    // download it once more from its first byte (into a file from
    // startOver); may throw to end the fetch (a digest that does not match).
    enum class Verdict { Done, Again };
    std::function<Verdict(std::size_t index)> finished;
    // Download `index` failed with `why` (a failure that would end the
    // fetch, or a throw of finished): another resource that makes the same
    // file, or none, and the failure stands. Its file is closed first; the
    // next one starts with open. Optional.
    std::function<std::optional<FileDownload>(std::size_t index, std::string_view why)> next;
    // Whether download `index` has another server to turn to for the
    // resource it asks: a transient failure then moves there at once (by
    // next), without trying again here first. Optional.
    std::function<bool(std::size_t index)> elsewhere;
};

// Downloads every file into its staged file, at most parallelTransfers at a
// time and as many as the handles the process may still open when the
// downloads start allow (transferHandles; down to one at a time, with the
// pool's connections bounded alike), in list order of starting; a file whose
// resource fails (a resource asked Once: at its first failed answer)
// continues with the next one the staging offers for it, and what a file's
// transfer holds is released as soon as it is complete. A file is complete
// when its body had exactly its listed size ("http_file_size"), its file was
// closed ("http_file_close", never flushed: a crash discards the download
// area) and the caller's check of it passed; then its size is added to
// progress.receivedBytes, completedFiles grows by one and progress is
// reported, in the order files complete. Polls before each request and when
// it ends, and polls and reports while transfers run. The first failure that
// is not tried again ends every transfer and is thrown; so is Cancelled.
// There is no deadline for the whole download: a file whose attempts
// together move fewer than the minimum rate's bytes over a stall period fails
// "http_timeout", retries included, and a failure is not tried again once no
// byte of any file arrived for the stall period. So a link that stops ends
// the fetch within about one stall period, one that moves at least the
// minimum rate finishes, and one that brings a few bytes per attempt ends
// too.
void downloadFiles(Connections& connections, std::size_t count,
                   const std::function<FileDownload(std::size_t index)>& describe,
                   const HttpSource& source, const Staging& staging,
                   const FetchControls& controls, FetchProgress& progress);

}  // namespace kelvaris::update::fetch
