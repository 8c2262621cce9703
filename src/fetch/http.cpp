// The fetch's only contact with the network: the HTTP library's global state,
// the base URL, path encoding and one bounded GET per call. Every request gets
// its own easy handle; nothing is retried, no redirect is followed and no
// content encoding is undone, so what is stored is exactly what was sent.
#include "fetch/fetch.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace kelvaris::update::fetch {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

constexpr std::size_t maxBaseUrlBytes = 2048;
constexpr long maxRequestTimeoutMs = 120000;
constexpr long maxConnectTimeoutMs = 10000;

struct EasyFree {
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;

struct UrlFree {
    void operator()(CURLU* handle) const noexcept { curl_url_cleanup(handle); }
};
using Url = std::unique_ptr<CURLU, UrlFree>;

struct TextFree {
    void operator()(char* text) const noexcept { curl_free(text); }
};
using Text = std::unique_ptr<char, TextFree>;

// The context of the transfer-progress callback of one download.
struct Transfer {
    const FetchControls& controls;
    const FetchProgress& progress;
    const Sink& sink;
    bool aborted = false;
};

std::string part(CURLU* url, CURLUPart which) {
    char* raw = nullptr;
    const CURLUcode code = curl_url_get(url, which, &raw, 0);
    Text text(raw);
    need(code == CURLUE_OK && text, "http_base_url");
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
    need(curl_easy_setopt(easy, which, value) == CURLE_OK, "http_option");
}

std::size_t body(char* data, std::size_t size, std::size_t count, void* context) noexcept {
    Sink& sink = *static_cast<Sink*>(context);
    // The library hands over size 1 pieces; any other product is checked.
    if (size != 0 && count > SIZE_MAX / size) {
        sink.error = "http_body_limit";
        return 0;
    }
    const std::size_t bytes = size * count;
    if (bytes > sink.limit - sink.count) {
        sink.error = "http_body_limit";
        return 0;
    }
    if (sink.digest && EVP_DigestUpdate(sink.digest, data, bytes) != 1) {
        sink.error = "crypto_digest";
        return 0;
    }
    try {
        if (sink.file) {
            try {
                sink.file->write(std::string_view(data, bytes));
            } catch (const Error&) {
                sink.error = "http_file_write";
                return 0;
            }
        } else {
            sink.memory->append(data, bytes);
        }
    } catch (...) {
        sink.error = "http_sink_failure";
        return 0;
    }
    sink.count += bytes;
    return bytes;
}

std::size_t header(char*, std::size_t size, std::size_t count, void* context) noexcept {
    Sink& sink = *static_cast<Sink*>(context);
    const std::size_t bytes = size != 0 && count > SIZE_MAX / size ? SIZE_MAX : size * count;
    if (bytes > maxHeaderBytes - sink.headers) {
        sink.error = "http_header_limit";
        return 0;
    }
    sink.headers += bytes;
    return bytes;
}

int transfer(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
    Transfer& state = *static_cast<Transfer*>(context);
    if (cancelled(state.controls)) {
        state.aborted = true;
        return 1;
    }
    FetchProgress copy = state.progress;
    if (copy.phase == FetchPhase::Downloading) copy.receivedBytes += state.sink.count;
    notify(state.controls, copy);
    return 0;
}

}  // namespace

CurlGlobal::CurlGlobal() {
    need(curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK, "http_init");
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (!info || (info->features & CURL_VERSION_ASYNCHDNS) == 0) {
        curl_global_cleanup();
        need(false, "http_async_dns_required");
    }
}

CurlGlobal::~CurlGlobal() { curl_global_cleanup(); }

std::string baseUrl(const HttpSource& source) {
    const std::string& text = source.baseUrl;
    need(!text.empty() && text.size() <= maxBaseUrlBytes &&
             text.find('\0') == std::string::npos,
         "http_not_configured");
    need(source.requestTimeoutMs >= 1 && source.requestTimeoutMs <= maxRequestTimeoutMs,
         "http_timeout_policy");
    Url url(curl_url());
    need(url != nullptr, "http_init");
    need(curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) == CURLUE_OK, "http_base_url");
    for (CURLUPart forbidden : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS,
                                CURLUPART_QUERY, CURLUPART_FRAGMENT})
        need(!has(url.get(), forbidden), "http_base_url");
    const std::string scheme = part(url.get(), CURLUPART_SCHEME);
    const std::string host = part(url.get(), CURLUPART_HOST);
    // Plain http only to the one loopback address a local test server uses:
    // no name and no other address can be redirected to this exception.
    need(scheme == "https" || (source.testLoopbackHttp && scheme == "http" && host == "127.0.0.1"),
         "http_https_required");
    const std::string path = part(url.get(), CURLUPART_PATH);
    need(!host.empty() && !path.empty() && path.back() == '/', "http_base_url");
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

void download(const std::string& url, const HttpSource& source, Clock::time_point deadline,
              Sink& sink, const FetchControls& controls, const FetchProgress& progress) {
    checkCancelled(controls);
    const auto remaining = duration_cast<milliseconds>(deadline - Clock::now()).count();
    need(remaining >= 1, "http_total_timeout");
    const long timeout = static_cast<long>(std::min<long long>(remaining, source.requestTimeoutMs));

    Easy easy(curl_easy_init());
    need(easy != nullptr, "http_init");
    CURL* e = easy.get();
    option(e, CURLOPT_URL, url.c_str());
    option(e, CURLOPT_PROTOCOLS_STR, source.testLoopbackHttp ? "http,https" : "https");
    option(e, CURLOPT_FOLLOWLOCATION, 0L);
    option(e, CURLOPT_MAXREDIRS, 0L);
    option(e, CURLOPT_PROXY, "");
    option(e, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
    option(e, CURLOPT_SSL_VERIFYPEER, 1L);
    option(e, CURLOPT_SSL_VERIFYHOST, 2L);
    option(e, CURLOPT_CONNECTTIMEOUT_MS, std::min(timeout, maxConnectTimeoutMs));
    option(e, CURLOPT_TIMEOUT_MS, timeout);
    option(e, CURLOPT_NOSIGNAL, 1L);
    option(e, CURLOPT_HTTPGET, 1L);
    option(e, CURLOPT_ACCEPT_ENCODING, "identity");
    option(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    option(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.limit));
    // Larger pieces than the library's default: fewer writes per staged file.
    option(e, CURLOPT_BUFFERSIZE, 256L * 1024);
    option(e, CURLOPT_WRITEFUNCTION, &body);
    option(e, CURLOPT_WRITEDATA, static_cast<void*>(&sink));
    option(e, CURLOPT_HEADERFUNCTION, &header);
    option(e, CURLOPT_HEADERDATA, static_cast<void*>(&sink));
    Transfer state{controls, progress, sink};
    option(e, CURLOPT_NOPROGRESS, 0L);
    option(e, CURLOPT_XFERINFOFUNCTION, &transfer);
    option(e, CURLOPT_XFERINFODATA, static_cast<void*>(&state));

    const CURLcode code = curl_easy_perform(e);
    if (state.aborted) throw Cancelled();
    checkCancelled(controls);
    // A callback that refused data makes the library report only a generic
    // write error, so the callback's own reason comes first.
    if (sink.error) need(false, sink.error);
    need(code != CURLE_OPERATION_TIMEDOUT, "http_timeout");
    need(code != CURLE_FILESIZE_EXCEEDED, "http_body_limit");
    need(code == CURLE_OK, "http_transfer");
    long status = 0;
    need(curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK, "http_response");
    need(status == 200, "http_status");
    need(!(Clock::now() > deadline), "http_total_timeout");
}

}  // namespace kelvaris::update::fetch
