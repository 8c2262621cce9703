// The system's proxy settings elsewhere than Windows: the environment.
#include "platform/platform.hpp"
#include "platform/proxy.hpp"

#include <cstdlib>

namespace kelvaris::update::platform {
namespace {

std::string_view variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string_view(value) : std::string_view();
}

// The first of the variables that is set and not empty.
std::string_view first(std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (const std::string_view value = variable(name); !value.empty()) return value;
    return {};
}

}  // namespace

std::string systemProxy(std::string_view scheme, std::string_view host) {
    if (detail::bypassed(first({"no_proxy", "NO_PROXY"}), ",", host)) return {};
    const std::string_view own = scheme == "https" ? first({"https_proxy", "HTTPS_PROXY"})
                                                   : first({"http_proxy"});
    return detail::proxyUrl(own.empty() ? first({"all_proxy", "ALL_PROXY"}) : own);
}

}  // namespace kelvaris::update::platform
