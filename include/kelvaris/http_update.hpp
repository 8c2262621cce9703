// Fetching a signed release from the release server into the release store.
#pragma once

#include <kelvaris/update.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvaris::update {

// Whether requests go through a proxy (HttpSource::proxy).
enum class Proxy { None, System };

// Where and how to fetch. Plain "http" is accepted only with
// testLoopbackHttp and only for the host 127.0.0.1. requestTimeoutMs (1 to
// 120000) bounds the whole request of the manifest and of the signature; for
// a release file it is the stall period: a file fails "http_timeout" when it
// moves less than 1 KiB per second over that long, however long the whole
// file takes.
//
// mirrorUrls: base URLs serving the same releases, tried after baseUrl in
// that order (at most 15), each under the same rules as baseUrl; none: only
// baseUrl, exactly as a single server. The manifest is taken from the first
// of them that serves one that verifies and is not below the active release
// (its signature and hint file from that same one); when none does, the
// fetch fails with the most telling failure: the code of wrong bytes (a
// signature that does not match, a manifest that does not verify) before
// "downgrade", which is the fetch's only when every mirror that answered
// serves a lower release, before a failure to reach one. A release file that
// fails at one mirror (connection, status, stall, size, hash) continues at
// the next, each at most once per file and form, and a mirror whose files
// failed a few times in a row is asked for no more in that fetch. Requests
// to one mirror never carry anything of another: no credentials, no
// redirects, each URL composed from that mirror's base.
//
// proxy: None connects to each server directly, whatever the system says.
// System uses the proxy the user's system settings name for each server
// (on Windows the user's proxy configuration, elsewhere the environment's
// https_proxy, http_proxy, all_proxy and no_proxy), or a direct connection
// where they name none. Every byte is verified either way, so a proxy can
// change no outcome but a failure to connect; a proxy's credentials (in its
// URL) go to that proxy only, and no server's to any proxy.
struct HttpSource {
    std::string baseUrl;
    bool testLoopbackHttp = false;
    std::int32_t requestTimeoutMs = 120000;
    std::vector<std::string> mirrorUrls{};
    Proxy proxy = Proxy::None;
};

// What a fetch does with a store whose state file ("state-v1") holds no
// state record: bytes that are no record, a record cut short, a file longer
// than a record may be.
//   Refuse: the fetch fails with the record's code ("state_format" or a code
//           of its grammar) and the store stays as it is: for a maintainer,
//           who looks at the store.
//   Heal:   the player's path. Once the server's manifest has verified, and
//           under the store lock, the file's first bytes (at most 4 KiB)
//           are kept for support as "state-v1.damaged", replacing an
//           earlier copy, and the state is written anew, naming the highest
//           release directory whose stored manifest and signature verify
//           (expiry not enforced; its files need not be intact). The fetch
//           goes on as for a store whose active release that is: the same
//           release repairs it, a higher one is installed, and a lower one
//           is refused ("downgrade", or the code of the damage when that
//           release's files are damaged). With no such directory the
//           server's release is installed as into a fresh store, and the
//           damaged file stays until that install replaces it. A state
//           file that cannot be opened or read is a failure either way.
enum class DamagedState { Refuse, Heal };

enum class FetchPhase : int {
    Metadata = 0,
    VerifyingMetadata = 1,
    VerifyingActive = 2,
    Downloading = 3,
    Installing = 4,
    VerifyingInstalled = 5,
    Complete = 6,
};

struct FetchProgress {
    FetchPhase phase = FetchPhase::Metadata;
    std::uint64_t release = 0;
    std::uint64_t receivedBytes = 0;
    std::uint64_t totalBytes = 0;
    std::size_t completedFiles = 0;
    std::size_t totalFiles = 0;
    bool cancellable = true;
    // The part of receivedBytes that did not travel: files taken from the
    // store or from an earlier run's downloads. A rate is receivedBytes less
    // this over time.
    std::uint64_t takenBytes = 0;
    // In transfer reports: how long no body byte of any request in flight
    // has arrived, counted from when they began while none has; 0 in every
    // other report. A program shows a wait for the server with it.
    std::uint64_t quietMilliseconds = 0;
    // The mirror whose manifest the fetch adopted: 0 for the base URL, k for
    // the k-th of HttpSource::mirrorUrls.
    std::size_t mirror = 0;
};

// Which kind of resource a request asked for: the manifest, a signature or a
// hint file (Metadata), a release file itself (Raw), its compressed form or a
// patch that makes it.
enum class RequestForm : int { Metadata = 0, Raw = 1, Compressed = 2, Patch = 3 };

// One request of the fetch as it ended, for a log: its URL without the
// query, the status of its final response (0 when none arrived), the body
// bytes it received, how long it ran, and its failure's code (empty when it
// succeeded; "unfinished" when the fetch ended while it ran, "rerouted" when
// its file came another way since it began) with what the HTTP library said
// of a transfer that failed (empty otherwise; its wording is the library's).
// The texts are valid during the call only.
struct FetchRequest {
    std::string_view url;
    long status = 0;
    std::uint64_t bytes = 0;
    std::uint64_t milliseconds = 0;
    RequestForm form = RequestForm::Metadata;
    std::string_view failure;
    std::string_view reason;
};

// Threads. Every hook is optional and runs on the calling thread only, also
// while transfers run, and never while another hook runs: a program may
// touch its own state from them without a lock. The transfers and their
// callbacks run on the calling thread too. The fetch also uses threads of
// its own, each started and ended inside one call (every one has ended when
// the call returns or throws) and none of them calling a hook: one that
// hashes downloaded bytes while the transfers run; a few workers (at most one
// per core, fewer when the process is near its limit of open files) that
// verify a large manifest and check, hash or copy a release's files; and
// the HTTP library's resolver, one short-lived thread per name lookup. A
// build with KELVARIS_SINGLE_THREAD starts only the resolver's. An exception
// from onProgress is discarded; one from isCancelled counts as a
// cancellation request.
//
// Order of reports (onProgress) and polls (isCancelled): a poll; Metadata;
// the manifest and then the signature, each a poll, transfer reports, a poll
// (a signature the server does not hold under the manifest's digest is one
// more such request, for the fixed name); VerifyingMetadata and a poll;
// VerifyingActive and a poll. Where the answer is one a caching edge
// explains (a fixed-name pair whose signature does not match, or a release
// below the active one), the server is asked once more past every cache:
// Metadata, the same downloads, VerifyingMetadata and a poll, and when that
// answer is taken, VerifyingActive and a poll. When the store
// has an active release, a poll after reading it, and if it is the server's
// release, Complete (not cancellable) and a poll, and the fetch returns.
// Otherwise a poll, then Downloading. Release files then download several
// at a time: a poll before each request of a file (its first and any later
// attempt) and one when it ends; between them transfer reports, each a poll
// and then a copy of the record whose receivedBytes also counts the bytes of
// every file in flight (it may go back when a file starts over). When a file
// is complete and closed its size is added to receivedBytes, completedFiles
// grows by one and the record is reported: files are reported in the order
// they complete, which need not be the manifest's. Then Installing (not
// cancellable) and a last poll; VerifyingInstalled; Complete. A transfer
// report never changes the record itself.
//
// onDiagnostic receives texts that say more than a code can: the system's
// message behind a failure, an exception the fetch turned into a code or
// got past (a release it could not remove yet, a hint file it could not
// use), a form that gave way to the next. They are for a log and for
// support, never for a decision: their wording may change, and a fetch that
// succeeds may have some. They are handed over, on the calling thread, at
// the next progress report and before fetchAndInstall returns or throws; an
// exception from the hook is discarded.
//
// onRequest hears of every request as it ends (each attempt is a request),
// on the calling thread, between the progress reports; an exception from the
// hook is discarded.
struct FetchControls {
    std::function<void(const FetchProgress&)> onProgress;
    std::function<bool()> isCancelled;
    std::function<void(std::string_view)> onDiagnostic;
    // Not a hook: what the fetch does with a damaged state file.
    DamagedState damagedState = DamagedState::Refuse;
    std::function<void(const FetchRequest&)> onRequest = {};
};

class Cancelled : public Error {
public:
    Cancelled();
};

// The failure of a fetch that got nothing from the release server that reads
// as a manifest: no connection, a time-out or a stall, an HTTP error status,
// or a body that does not begin as a manifest does (a captive portal's
// page). Its code and detail are the failure's own, exactly what a plain
// Error would carry; a caller that may do without the server (the offline
// build) tells it apart by its type. A manifest that arrived and was refused
// (a bad signature, a downgrade, an expiry) is never this.
class ManifestUnavailable : public Error {
public:
    explicit ManifestUnavailable(const Error& failure);
};

Result fetchAndInstall(const std::filesystem::path& privateRoot, const Policy& policy,
                       const HttpSource& source, const FetchControls& controls);
Result fetchAndInstall(const std::filesystem::path& privateRoot, const Policy& policy,
                       const HttpSource& source);

// fetchAndInstall, then the client of the release it leaves active is started
// in its release directory and waited for, like Installer::launchActive: the
// very file checked by the fetch (kept open since) is started, without reading
// the release again. `verified` gets the receipt first and may throw to stop.
// Answers 0 when the client exited 0, else 1.
int fetchAndLaunch(const std::filesystem::path& privateRoot, const Policy& policy,
                   const HttpSource& source, const FetchControls& controls,
                   const std::function<void(const Result&)>& verified);

}  // namespace kelvaris::update
