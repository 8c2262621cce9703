// The fetch's requests: the HTTP library's global state, the base URL, path
// encoding, the validators a server gives, where one download's body goes,
// the pool of connections, and one request with the rules that judge it.
#pragma once

#include "fetch/controls.hpp"
#include "verification/crypto.hpp"

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kelvaris::update::fetch {

// Holds the HTTP library's process-wide state for one fetch. Insists on the
// asynchronous resolver, so a time-out also bounds name resolution.
class CurlGlobal {
public:
    CurlGlobal();  // "http_init", "http_async_dns_required"
    ~CurlGlobal();
    CurlGlobal(const CurlGlobal&) = delete;
    CurlGlobal& operator=(const CurlGlobal&) = delete;
};

// Validates the whole source and answers the canonical base URL, ending in
// "/". "http_not_configured", "http_timeout_policy", "http_init",
// "http_base_url", "http_https_required".
std::string baseUrl(const HttpSource& source);

// Percent-encodes every byte except ASCII letters, digits and "-._/".
std::string encodePath(std::string_view path);

// What a server said identifies the version of a resource it sent: its
// entity tag and its last-modification date, as sent; either may be empty.
// Only values that can travel back in a request header unchanged are kept
// (printable ASCII, at most maxValidatorBytes).
struct Validators {
    std::string etag;
    std::string modified;
    bool empty() const noexcept { return etag.empty() && modified.empty(); }
};
inline constexpr std::size_t maxValidatorBytes = 256;
// A validator value that can be sent back in a request header exactly as
// received.
bool sendableValidator(std::string_view value) noexcept;

class FormDecoder;
class DigestThread;

// Where one download's body goes. Exactly one of memory and file is set; the
// sink owns neither. count is the number of the resource's bytes held,
// counted from its first byte (a ranged continuation starts above 0); it
// never exceeds limit, and headers never exceeds 16384.
struct Sink {
    // Whether limit is the resource's exact length (a release file, listed
    // with its size) or only a bound (the manifest and the signature).
    enum class Length { Exact, AtMost };
    Length length = Length::Exact;
    std::uint64_t limit = 0;
    std::uint64_t count = 0;
    std::string* memory = nullptr;
    platform::File* file = nullptr;
    // Every byte taken is hashed here as it arrives, when set: by digests
    // when that is set too (the context is then the caller's again only
    // once digests settled it), else at once.
    detail::Sha256* digest = nullptr;
    DigestThread* digests = nullptr;
    // Every byte taken is also decoded here, after it was stored, when set
    // (a compressed form or a patch, whose result the decoder writes).
    FormDecoder* decoder = nullptr;
    std::optional<Code> error;
    // The status of the response refused as "http_status", else 0: a caller
    // that may do without the resource tells a missing one (404) from a
    // failure.
    long refused = 0;
    // A missing resource (404) is an answer the caller takes: its body is
    // read (up to maxMissingBody bytes) and dropped rather than the
    // connection cut, so that the connection stays for the next request.
    bool mayBeMissing = false;
    std::size_t headers = 0;
    // A conditional request: the validators of the copy the caller holds. A
    // 304 then answers that the copy is current, with no body, and sets
    // unchanged. Only a request from the resource's first byte is asked
    // conditionally.
    const Validators* ifChanged = nullptr;
    bool unchanged = false;
    // Where the validators of an accepted 200 go, when set. A response whose
    // last-modification date is not before its own date may change again
    // within that second unseen: none of its validators is kept.
    Validators* validators = nullptr;
    // Where the Cache-Control header of the response goes, when set (a check
    // of what a server tells caches).
    std::string* cacheControl = nullptr;
};

inline constexpr std::size_t maxHeaderBytes = 16384;
inline constexpr std::size_t maxMissingBody = 16384;

#ifdef KELVARIS_TEST_CA_HOOK
// Test copies of the library only, never the shipped one: a PEM file of the
// certificate authorities that server certificates are checked against in
// place of the system's, for every request that follows; empty restores the
// system's.
void setTestCaFile(std::string path);
#endif

// Release files in flight at once: each over a connection of its own, or as
// a stream of a shared one when the server multiplexes (HTTP/2). Also the
// most connections the pool opens and keeps.
inline constexpr std::size_t parallelTransfers = 8;

// Owners of the HTTP library's objects, each freed by its own function.
template <auto release>
struct CurlFree {
    template <typename Object>
    void operator()(Object* object) const noexcept {
        release(object);
    }
};
using HeaderList = std::unique_ptr<curl_slist, CurlFree<curl_slist_free_all>>;
using Easy = std::unique_ptr<CURL, CurlFree<curl_easy_cleanup>>;

// The connections of one fetch: the multi handle (its connection cache, name
// cache and the certificate store it keeps across handshakes) and a shared
// TLS session cache, so a new connection resumes the session of an earlier
// one. Lives inside the CurlGlobal's lifetime and outlives every request.
class Connections {
public:
    Connections();  // "http_init", "http_option"
    ~Connections();
    Connections(const Connections&) = delete;
    Connections& operator=(const Connections&) = delete;

    CURLM* multi() const noexcept { return multi_; }
    CURLSH* share() const noexcept { return share_; }
    // From now on at most `most` connections are open and kept (at most
    // parallelTransfers); an idle one is closed before a new one would pass
    // the bound. "http_option".
    void limit(std::size_t most);

private:
    bool limited(std::size_t most) noexcept;

    CURLSH* share_ = nullptr;
    CURLM* multi_ = nullptr;
};

// One request of a resource and what its callbacks learnt; the context of the
// write and header callbacks. Lives, at a fixed address, as long as its easy
// handle.
struct Exchange {
    explicit Exchange(Sink& target) : sink(target), from(target.count) {}

    Sink& sink;
    // Bytes held before this request. Above 0 the request asks for the rest
    // with a range and accepts a 206 only with exactly that Content-Range.
    std::uint64_t from = 0;
    // Empties the sink's target when a 200 answers a ranged request (the
    // whole resource follows), and answers whether that body is still what
    // the target needs: Other when the target now comes from another
    // resource (its way could not start again), whose request replaces
    // this one. May throw: a file that cannot be replaced is
    // "http_file_open", one that finds no room "disk_space".
    enum class Resource { Same, Other };
    std::function<Resource()> startOver;
    // startOver answered Other: the response is dropped, unread.
    bool rerouted = false;
    long status = 0;        // of the final response, once its status line arrived
    bool accepted = false;  // its headers are complete and were accepted
    bool missing = false;   // a 404 the sink may take: its body is dropped
    bool serverError = false;
    std::string contentRange;
    // The validators and the date of the final response, as they arrive.
    Validators seen;
    std::string date;
    std::uint64_t received = 0;  // body bytes of this request
    CURL* easy = nullptr;
    HeaderList requestHeaders;  // the request's own headers, while it runs
};

// Whether a request asks for a whole-request time-out (the manifest and the
// signature) or is bounded by the stall rule only (release files).
enum class TimeLimit { Request, Stall };

// A new easy handle for url with every protection of a fetch request set:
// http(s) only (plain http only with the loopback test switch), no redirect,
// no proxy but the system's where the source asks for it (never the HTTP
// library's own reading of the environment), no credentials file, peer and
// host verification, identity
// encoding, the body and header limits, a User-Agent naming the program and
// its version; a range when exchange.from is above 0. "http_init",
// "http_option".
Easy request(const std::string& url, const HttpSource& source, const Connections& connections,
             Exchange& exchange, TimeLimit limit);

// What ended a request, judged after the library finished it.
struct Outcome {
    std::optional<Code> code;  // none: the body is complete and accepted
    bool transient = false;      // a reset, a time-out or a 5xx: trying again may help
};
Outcome outcome(CURLcode code, const Exchange& exchange);

}  // namespace kelvaris::update::fetch
