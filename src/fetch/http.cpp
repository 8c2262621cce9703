// The fetch's requests: the HTTP library's global state, the base URL, path
// encoding, and the options and callbacks every request carries. No redirect
// is followed and no content encoding is undone, so what is stored is exactly
// what was sent; a status that is not accepted is refused as soon as its
// status line arrives, before any body byte is read (save a missing resource
// the caller may do without, whose short body is read and dropped so that
// its connection stays for the next request). The transfers
// themselves run in transfers.cpp.
#include "fetch/http.hpp"

#include "base/diagnostics.hpp"
#include "fetch/forms.hpp"
#include "fetch/digests.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>

namespace kelvaris::update::fetch {
namespace {

constexpr std::size_t maxBaseUrlBytes = 2048;
constexpr long maxRequestTimeoutMs = 120000;
constexpr long maxConnectTimeoutMs = 10000;

using Url = std::unique_ptr<CURLU, CurlFree<curl_url_cleanup>>;
using Text = std::unique_ptr<char, CurlFree<curl_free>>;

std::string part(CURLU* url, CURLUPart which) {
    char* raw = nullptr;
    const CURLUcode code = curl_url_get(url, which, &raw, 0);
    Text text(raw);
    require(code == CURLUE_OK && text, "http_base_url");
    return std::string(text.get());
}

bool has(CURLU* url, CURLUPart which) {
    char* raw = nullptr;
    const CURLUcode code = curl_url_get(url, which, &raw, 0);
    Text text(raw);
    return code == CURLUE_OK;
}

template <typename Value>
void option(CURL* easy, CURLoption which, Value value) {
    require(curl_easy_setopt(easy, which, value) == CURLE_OK, "http_option");
}

// size times count, or false when the product does not fit.
bool product(std::size_t size, std::size_t count, std::size_t& bytes) noexcept {
    if (count != 0 && size > std::numeric_limits<std::size_t>::max() / count) return false;
    bytes = size * count;
    return true;
}

std::size_t body(char* data, std::size_t size, std::size_t count, void* context) noexcept {
    Exchange& exchange = *static_cast<Exchange*>(context);
    Sink& sink = exchange.sink;
    std::size_t bytes = 0;
    if (exchange.missing) {
        if (!product(size, count, bytes) || bytes > maxMissingBody - exchange.received) return 0;
        exchange.received += bytes;
        return bytes;
    }
    if (!product(size, count, bytes) || bytes > sink.limit - sink.count) {
        sink.error = Code("http_body_limit");
        return 0;
    }
    try {
        if (sink.digest && !(sink.digests ? sink.digests->add(sink.digest, data, bytes)
                                          : sink.digest->update(std::string_view(data, bytes)))) {
            sink.error = Code("crypto_digest");
            return 0;
        }
    } catch (...) {
        detail::diagnoseCurrentException("hashing a download");
        sink.error = Code("http_sink_failure");
        return 0;
    }
    try {
        if (sink.file) {
            try {
                sink.file->write(std::string_view(data, bytes));
            } catch (const Error& error) {
                // A full disk keeps its own code: it needs room, not a retry.
                sink.error = detail::hasCode(error, "disk_space")
                                 ? Code("disk_space")
                                 : Code("http_file_write");
                return 0;
            }
        } else {
            sink.memory->append(data, bytes);
        }
        if (sink.decoder)
            sink.decoder->feed(std::span(reinterpret_cast<const std::uint8_t*>(data), bytes));
    } catch (const Error& error) {
        // A form that does not decode is the form's fault: its download
        // ends, and the file comes another way.
        sink.error = detail::hasCode(error, "disk_space") ? Code("disk_space") : Code("form_invalid");
        return 0;
    } catch (...) {
        detail::diagnoseCurrentException("writing a download");
        sink.error = Code("http_sink_failure");
        return 0;
    }
    // A downloaded file is flushed when its stage is committed; starting
    // its write-back every few MiB lets the disk work while the rest arrives.
    constexpr std::uint64_t writebackStep = 4 << 20;
    if (sink.file && (sink.count + bytes) / writebackStep != sink.count / writebackStep)
        sink.file->startWriteback();
    sink.count += bytes;
    exchange.received += bytes;
    return bytes;
}

bool lowerEquals(std::string_view text, std::string_view lower) noexcept {
    return text.size() == lower.size() &&
           std::equal(text.begin(), text.end(), lower.begin(), [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
           });
}

std::string_view trimmed(std::string_view text) noexcept {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// The status of a status line ("HTTP/1.1 404 Not Found", "HTTP/2 200"), or 0.
long statusOf(std::string_view line) noexcept {
    if (!line.starts_with("HTTP/")) return 0;
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos || line.size() < space + 4) return 0;
    long status = 0;
    for (std::size_t i = space + 1; i < space + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') return 0;
        status = status * 10 + (line[i] - '0');
    }
    return status;
}

// A conditional request is asked only from the resource's first byte.
bool conditional(const Exchange& exchange) noexcept {
    return exchange.sink.ifChanged && !exchange.sink.ifChanged->empty() && exchange.from == 0;
}

bool acceptable(long status, const Exchange& exchange) noexcept {
    return status == 200 || (status == 206 && exchange.from > 0) ||
           (status == 304 && conditional(exchange));
}

// Refuses the response with code; answers 0, which ends the transfer.
std::size_t refuse(Exchange& exchange, Code code) noexcept {
    exchange.sink.error = code;
    return 0;
}

// The decimal number at the start of text, which then starts after it; none
// for no digit or more than fits.
std::optional<std::uint64_t> leadingNumber(std::string_view& text) noexcept {
    std::uint64_t value = 0;
    std::size_t digits = 0;
    for (; digits < text.size() && text[digits] >= '0' && text[digits] <= '9'; ++digits) {
        const std::uint64_t digit = static_cast<std::uint64_t>(text[digits] - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    if (digits == 0) return std::nullopt;
    text.remove_prefix(digits);
    return value;
}

// A 206 continues what the sink holds only when it carries the rest of the
// resource from exactly there: "bytes FROM-LAST/TOTAL" with LAST the final
// byte, and TOTAL the listed size, or within the bound of a resource of
// unknown length.
bool continues(const Exchange& exchange) noexcept {
    std::string_view range = exchange.contentRange;
    if (!range.starts_with("bytes ")) return false;
    range.remove_prefix(6);
    const std::optional<std::uint64_t> first = leadingNumber(range);
    if (!first || !range.starts_with("-")) return false;
    range.remove_prefix(1);
    const std::optional<std::uint64_t> last = leadingNumber(range);
    if (!last || !range.starts_with("/")) return false;
    range.remove_prefix(1);
    const std::optional<std::uint64_t> total = leadingNumber(range);
    if (!total || !range.empty()) return false;
    const Sink& sink = exchange.sink;
    const bool length =
        sink.length == Sink::Length::Exact ? *total == sink.limit : *total <= sink.limit;
    return *first == exchange.from && *total > *first && *last == *total - 1 && length;
}

// A response's validators identify its body only when the resource cannot
// have changed again in the second it was last modified, unseen by a
// comparison of whole seconds (a last-modification date, or an entity tag
// made of one): its last modification must be dated before the response.
bool settled(const Exchange& exchange) noexcept {
    if (exchange.seen.modified.empty()) return true;
    const time_t modified = curl_getdate(exchange.seen.modified.c_str(), nullptr);
    const time_t date = curl_getdate(exchange.date.c_str(), nullptr);
    return modified != -1 && date != -1 && modified < date;
}

// The value of a header line named `lower` (with its colon), if it is one.
std::optional<std::string_view> headerValue(std::string_view line, std::string_view lower) noexcept {
    if (line.size() <= lower.size() || !lowerEquals(line.substr(0, lower.size()), lower))
        return std::nullopt;
    return trimmed(line.substr(lower.size()));
}

// Runs once the final response's headers are complete. A 206 must answer
// the range asked for; a 200 to a ranged request brings the whole resource,
// so what was held is discarded first, and when the target now comes from
// another resource the response is dropped for that one's request.
std::size_t headersComplete(Exchange& exchange, std::size_t bytes) noexcept {
    Sink& sink = exchange.sink;
    if (exchange.status == 304) {
        sink.unchanged = true;
    } else if (exchange.status == 206) {
        if (!continues(exchange)) return refuse(exchange, "http_status");
    } else if (exchange.from > 0 && exchange.startOver) {
        try {
            if (exchange.startOver() == Exchange::Resource::Other) {
                exchange.rerouted = true;
                return 0;
            }
        } catch (const Error& error) {
            // A full disk keeps its own code: it needs room, not a retry.
            detail::diagnoseCurrentException("starting a download over");
            return refuse(exchange, detail::hasCode(error, "disk_space") ? Code("disk_space")
                                                                          : Code("http_file_open"));
        } catch (...) {
            detail::diagnoseCurrentException("starting a download over");
            return refuse(exchange, "http_sink_failure");
        }
    }
    if (exchange.status == 200 && sink.validators) {
        try {
            *sink.validators = settled(exchange) ? exchange.seen : Validators{};
        } catch (...) {
            return refuse(exchange, "http_sink_failure");
        }
    }
    exchange.accepted = true;
    return bytes;
}

std::size_t header(char* data, std::size_t size, std::size_t count, void* context) noexcept {
    Exchange& exchange = *static_cast<Exchange*>(context);
    Sink& sink = exchange.sink;
    std::size_t bytes = 0;
    if (!product(size, count, bytes) || bytes > maxHeaderBytes - sink.headers)
        return refuse(exchange, "http_header_limit");
    sink.headers += bytes;
    if (exchange.accepted) return bytes;  // trailers
    const std::string_view line(data, bytes);
    if (const long status = statusOf(line); status != 0) {
        // A new response begins; an interim (1xx) one is followed by another.
        exchange.status = status;
        exchange.contentRange.clear();
        exchange.seen = {};
        exchange.date.clear();
        if (status >= 100 && status < 200) return bytes;
        if (status == 404 && sink.mayBeMissing) {
            exchange.missing = true;
            sink.refused = status;
            return bytes;
        }
        if (!acceptable(status, exchange)) {
            exchange.serverError = status >= 500 && status < 600;
            sink.refused = status;
            return refuse(exchange, "http_status");
        }
        return bytes;
    }
    if (trimmed(line).empty()) {
        if (exchange.status >= 100 && exchange.status < 200) return bytes;
        if (exchange.missing) return bytes;
        return acceptable(exchange.status, exchange) ? headersComplete(exchange, bytes) : bytes;
    }
    try {
        if (const auto range = headerValue(line, "content-range:")) {
            exchange.contentRange = std::string(*range);
        } else if (const auto etag = headerValue(line, "etag:")) {
            // A weak tag may stand for other bytes than those sent.
            if (sendableValidator(*etag) && !etag->starts_with("W/")) exchange.seen.etag = *etag;
        } else if (const auto modified = headerValue(line, "last-modified:")) {
            if (sendableValidator(*modified)) exchange.seen.modified = *modified;
        } else if (const auto date = headerValue(line, "date:")) {
            if (sendableValidator(*date)) exchange.date = *date;
        } else if (const auto cache = headerValue(line, "cache-control:")) {
            if (exchange.sink.cacheControl) *exchange.sink.cacheControl = std::string(*cache);
        }
    } catch (...) {
        detail::diagnoseCurrentException("reading a response header");
        return refuse(exchange, "http_sink_failure");
    }
    return bytes;
}

// The proxy the system names for url's scheme and host, "" for none; a
// proxy that is not http or https is none.
std::string proxyFor(const std::string& url) {
    Url parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
    std::string proxy = platform::systemProxy(part(parsed.get(), CURLUPART_SCHEME),
                                              part(parsed.get(), CURLUPART_HOST));
    if (!proxy.starts_with("http://") && !proxy.starts_with("https://")) return {};
    return proxy;
}

#ifdef KELVARIS_TEST_CA_HOOK
std::string& testCaFile() {
    static std::string file;
    return file;
}
#endif

}  // namespace

bool sendableValidator(std::string_view value) noexcept {
    return !value.empty() && value.size() <= maxValidatorBytes &&
           std::all_of(value.begin(), value.end(), [](char c) { return c >= ' ' && c <= '~'; });
}

#ifdef KELVARIS_TEST_CA_HOOK
void setTestCaFile(std::string path) { testCaFile() = std::move(path); }
#endif

CurlGlobal::CurlGlobal() {
    require(curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK, "http_init");
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (!info || (info->features & CURL_VERSION_ASYNCHDNS) == 0) {
        curl_global_cleanup();
        fail("http_async_dns_required");
    }
}

CurlGlobal::~CurlGlobal() { curl_global_cleanup(); }

std::string baseUrl(const HttpSource& source) {
    const std::string& text = source.baseUrl;
    require(!text.empty() && text.size() <= maxBaseUrlBytes &&
             text.find('\0') == std::string::npos,
         "http_not_configured");
    require(source.requestTimeoutMs >= 1 && source.requestTimeoutMs <= maxRequestTimeoutMs,
         "http_timeout_policy");
    Url url(curl_url());
    require(url != nullptr, "http_init");
    // Any scheme is parsed, whichever this libcurl speaks, so that the rule
    // below judges it: a scheme other than https is refused as such.
    require(curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) ==
             CURLUE_OK,
         "http_base_url");
    for (CURLUPart forbidden : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS,
                                CURLUPART_QUERY, CURLUPART_FRAGMENT})
        require(!has(url.get(), forbidden), "http_base_url");
    const std::string scheme = part(url.get(), CURLUPART_SCHEME);
    const std::string host = part(url.get(), CURLUPART_HOST);
    // Plain http only to the one loopback address a local test server uses:
    // no name and no other address can be redirected to this exception.
    require(scheme == "https" || (source.testLoopbackHttp && scheme == "http" && host == "127.0.0.1"),
         "http_https_required");
    const std::string path = part(url.get(), CURLUPART_PATH);
    require(!host.empty() && !path.empty() && path.back() == '/', "http_base_url");
    return part(url.get(), CURLUPART_URL);
}

std::string encodePath(std::string_view path) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') ||
                           (byte >= 'A' && byte <= 'Z') || byte == '-' || byte == '.' ||
                           byte == '_' || byte == '/';
        if (plain) {
            out += c;
        } else {
            out += '%';
            out += digits[byte >> 4];
            out += digits[byte & 15];
        }
    }
    return out;
}

Connections::Connections() {
    share_ = curl_share_init();
    require(share_ != nullptr, "http_init");
    multi_ = curl_multi_init();
    if (!multi_) {
        curl_share_cleanup(share_);
        fail("http_init");
    }
    const bool set =
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK &&
        curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX) == CURLM_OK &&
        limited(parallelTransfers);
    if (!set) {
        curl_multi_cleanup(multi_);
        curl_share_cleanup(share_);
        fail("http_option");
    }
}

bool Connections::limited(std::size_t most) noexcept {
    const long bound = static_cast<long>(std::min(most, parallelTransfers));
    return curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, bound) == CURLM_OK &&
           curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, bound) == CURLM_OK &&
           curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, bound) == CURLM_OK;
}

void Connections::limit(std::size_t most) { require(limited(most), "http_option"); }

Connections::~Connections() {
    // The multi handle closes the connections; the sessions go after them.
    curl_multi_cleanup(multi_);
    curl_share_cleanup(share_);
}

Easy request(const std::string& url, const HttpSource& source, const Connections& connections,
             Exchange& exchange, TimeLimit limit) {
    const long timeout = source.requestTimeoutMs;
    Easy easy(curl_easy_init());
    require(easy != nullptr, "http_init");
    CURL* e = easy.get();
    exchange.easy = e;
    option(e, CURLOPT_URL, url.c_str());
    option(e, CURLOPT_PROTOCOLS_STR, source.testLoopbackHttp ? "http,https" : "https");
    option(e, CURLOPT_FOLLOWLOCATION, 0L);
    option(e, CURLOPT_MAXREDIRS, 0L);
    // No proxy unless the source asks for the system's (and the system names
    // one for this server); the library's own reading of the environment is
    // never used.
    const std::string proxy = source.proxy == Proxy::System ? proxyFor(url) : std::string();
    option(e, CURLOPT_PROXY, proxy.c_str());
    if (!proxy.empty()) {
        // Only a plain or TLS proxy, asked to tunnel (CONNECT) a TLS server
        // and given no credentials but those in its own URL.
        option(e, CURLOPT_PROXYTYPE, static_cast<long>(proxy.starts_with("https://")
                                                          ? CURLPROXY_HTTPS
                                                          : CURLPROXY_HTTP));
        option(e, CURLOPT_NOPROXY, "");
    }
    option(e, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
    option(e, CURLOPT_SSL_VERIFYPEER, 1L);
    option(e, CURLOPT_SSL_VERIFYHOST, 2L);
#ifdef KELVARIS_TEST_CA_HOOK
    // A test CA names no revocation service: Schannel would find the status
    // of its certificates unknown and refuse them, so only its revocation
    // check is left out; chain and host name are checked as ever.
    if (!testCaFile().empty()) {
        option(e, CURLOPT_CAINFO, testCaFile().c_str());
        option(e, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NO_REVOKE));
    }
#endif
    option(e, CURLOPT_CONNECTTIMEOUT_MS, std::min(timeout, maxConnectTimeoutMs));
    // A release file may take as long as it needs while it moves; the stall
    // rule of the transfers bounds it instead.
    option(e, CURLOPT_TIMEOUT_MS, limit == TimeLimit::Request ? timeout : 0L);
    option(e, CURLOPT_NOSIGNAL, 1L);
    option(e, CURLOPT_HTTPGET, 1L);
    // The program and its version, so that a server's or an edge's log tells
    // which bootstrap asked.
    option(e, CURLOPT_USERAGENT, "kelvaris-bootstrap/" KELVARIS_VERSION);
    option(e, CURLOPT_ACCEPT_ENCODING, "identity");
    option(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    option(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(exchange.sink.limit));
    // HTTP/2 where TLS negotiates it; a request waits for a connection that
    // may multiplex rather than opening another one at once. A libcurl built
    // without HTTP/2 refuses the option: HTTP/1.1 there.
    static const bool http2 =
        (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_HTTP2) != 0;
    if (http2) {
        option(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
        option(e, CURLOPT_PIPEWAIT, 1L);
    }
    option(e, CURLOPT_SHARE, connections.share());
    // Larger pieces than the library's default: fewer writes per staged file.
    option(e, CURLOPT_BUFFERSIZE, 256L * 1024);
    option(e, CURLOPT_WRITEFUNCTION, &body);
    option(e, CURLOPT_WRITEDATA, static_cast<void*>(&exchange));
    option(e, CURLOPT_HEADERFUNCTION, &header);
    option(e, CURLOPT_HEADERDATA, static_cast<void*>(&exchange));
    option(e, CURLOPT_PRIVATE, static_cast<void*>(&exchange));
    if (conditional(exchange)) {
        // The entity tag when there is one: it tells more than a date.
        const Validators& held = *exchange.sink.ifChanged;
        const std::string line = held.etag.empty() ? "If-Modified-Since: " + held.modified
                                                   : "If-None-Match: " + held.etag;
        curl_slist* list = curl_slist_append(nullptr, line.c_str());
        require(list != nullptr, "http_init");
        exchange.requestHeaders.reset(list);
        option(e, CURLOPT_HTTPHEADER, list);
    }
    if (exchange.from > 0) {
        // A resource of unknown length is asked for whatever follows.
        const std::string range =
            std::to_string(exchange.from) + "-" +
            (exchange.sink.length == Sink::Length::Exact
                 ? std::to_string(exchange.sink.limit - 1)
                 : std::string());
        option(e, CURLOPT_RANGE, range.c_str());
    }
    return easy;
}

Outcome outcome(CURLcode code, const Exchange& exchange) {
    // A callback that refused data makes the library report only a generic
    // write error, so the callback's own reason comes first.
    if (exchange.sink.error) return {exchange.sink.error, exchange.serverError};
    // A missing resource the caller may do without, read to its end or not.
    if (exchange.missing) return {Code("http_status"), false};
    switch (code) {
        case CURLE_OK:
            break;
        case CURLE_OPERATION_TIMEDOUT:
            return {Code("http_timeout"), true};
        case CURLE_FILESIZE_EXCEEDED:
            return {Code("http_body_limit"), false};
        // The connection broke or was refused, or the peer reset a stream:
        // another attempt may find it well.
        case CURLE_COULDNT_CONNECT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return {Code("http_transfer"), true};
        default:
            return {Code("http_transfer"), false};
    }
    long status = 0;
    if (!exchange.easy ||
        curl_easy_getinfo(exchange.easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK)
        return {Code("http_response"), false};
    if (!exchange.accepted || !acceptable(status, exchange))
        return {Code("http_status"), status >= 500 && status < 600};
    return {};
}

}  // namespace kelvaris::update::fetch
