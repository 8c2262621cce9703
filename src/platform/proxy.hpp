// What systemProxy's implementations share: the matching of a bypass list
// and the form of the answer. Platform-internal.
#pragma once

#include <string>
#include <string_view>

namespace kelvaris::update::platform::detail {

// Whether host is one of the entries of a bypass list, separated by any of
// `separators`: "*" matches every host, "<local>" (Windows' word for it)
// every name without a dot, a name its host and every subdomain of it (with
// or without a leading "." or "*."); a port after a name is ignored. Case
// does not matter.
bool bypassed(std::string_view list, std::string_view separators, std::string_view host);

// A proxy as the HTTP library takes it: "http://" before a bare host:port.
std::string proxyUrl(std::string_view proxy);

}  // namespace kelvaris::update::platform::detail
