// The fetch's requests: the HTTP library's global state, the base URL, path
// encoding, the validators a server gives, and where one download's body goes.
#pragma once

#include "fetch/controls.hpp"
#include "verification/crypto.hpp"

#include <cstddef>
#include <cstdint>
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

}  // namespace kelvaris::update::fetch
