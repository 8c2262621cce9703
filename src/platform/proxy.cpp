/*
 * Pure string work on two settings: whether a host is exempt from the proxy, and what form the
 * proxy's address takes. Blanks around an entry or address are dropped, and host and entries are
 * both lowered before they are compared.
 */
#include "platform/proxy.hpp"

#include <algorithm>
#include <cctype>

namespace kelvaris::update::platform::detail {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    // The parameter is unsigned because std::tolower is undefined for the negative values a plain
    // char can hold.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace

bool bypassed(std::string_view list, std::string_view separators, std::string_view host) {
    const std::string name = lower(host);
    while (!list.empty()) {
        const std::size_t end = std::min(list.find_first_of(separators), list.size());
        std::string entry = lower(trimmed(list.substr(0, end)));
        // Without a further separator, end is the list's size; the cap keeps remove_prefix in
        // range and empties the list.
        list.remove_prefix(std::min(end + 1, list.size()));
        if (entry.empty()) continue;
        if (entry == "*") return true;
        if (entry == "<local>") {
            if (name.find('.') == std::string::npos) return true;
            continue;
        }
        if (entry.starts_with("*.")) entry.erase(0, 1);
        if (entry.front() == '.') entry.erase(0, 1);
        // A port after the name; an IPv6 address keeps its colons.
        if (const std::size_t colon = entry.rfind(':');
            colon != std::string::npos && entry.find(':') == colon)
            entry.erase(colon);
        if (name == entry) return true;
        if (name.size() > entry.size() && name.ends_with(entry) &&
            name[name.size() - entry.size() - 1] == '.')
            return true;
    }
    return false;
}

std::string proxyUrl(std::string_view proxy) {
    proxy = trimmed(proxy);
    if (proxy.empty() || proxy.find("://") != std::string_view::npos) return std::string(proxy);
    return "http://" + std::string(proxy);
}

}  // namespace kelvaris::update::platform::detail
