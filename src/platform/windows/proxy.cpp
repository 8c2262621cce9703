// The system's proxy settings on Windows: the user's Internet Options.
#include "platform/platform.hpp"
#include "platform/proxy.hpp"

#include <windows.h>
#include <winhttp.h>

#include <memory>

namespace kelvaris::update::platform {
namespace {

struct GlobalFreeDeleter {
    void operator()(wchar_t* text) const noexcept { GlobalFree(text); }
};
using GlobalText = std::unique_ptr<wchar_t, GlobalFreeDeleter>;

// The ASCII text of a setting; a proxy name or bypass entry with any other
// character is no name this fetch can use, so the setting reads as none.
std::string ascii(const wchar_t* text) {
    std::string out;
    for (; text && *text; ++text) {
        if (*text < 0x20 || *text > 0x7e) return {};
        out += static_cast<char>(*text);
    }
    return out;
}

// The proxy a list names for scheme: "host:port" for every protocol, or
// "http=host:port;https=host:port" (space or semicolon separated) for each.
std::string forScheme(std::string_view list, std::string_view scheme) {
    std::string all;
    while (!list.empty()) {
        const std::size_t end = std::min(list.find_first_of("; "), list.size());
        const std::string_view entry = list.substr(0, end);
        list.remove_prefix(std::min(end + 1, list.size()));
        if (entry.empty()) continue;
        const std::size_t equals = entry.find('=');
        if (equals == std::string_view::npos) {
            if (all.empty()) all = std::string(entry);
        } else if (entry.substr(0, equals) == scheme) {
            return std::string(entry.substr(equals + 1));
        }
    }
    return all;
}

}  // namespace

std::string systemProxy(std::string_view scheme, std::string_view host) {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) return {};
    const GlobalText autoUrl(config.lpszAutoConfigUrl);
    const GlobalText proxy(config.lpszProxy);
    const GlobalText bypass(config.lpszProxyBypass);
    if (!proxy) return {};
    if (detail::bypassed(ascii(bypass.get()), "; ", host)) return {};
    return detail::proxyUrl(forScheme(ascii(proxy.get()), scheme));
}

}  // namespace kelvaris::update::platform
