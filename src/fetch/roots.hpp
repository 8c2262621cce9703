// The walk along the server's chain of trust roots, before each manifest.
#pragma once

#include "fetch/transfers.hpp"

#include <filesystem>
#include <string>

namespace kelvaris::update::fetch {

// What the newest trusted root lets a fetch trust: the keys a new manifest
// may be signed by, and those the releases the store holds are read with.
struct Trust {
    Policy releases;
    Policy stored;
};

// From the newest root the store and the policy agree on, asks the server at
// `base` for "roots/<N+1>" and "roots/<N+1>.signatures" while it has them (a
// 404, or the 403 that object stores answer for a missing name, ends the
// walk), at most maxRootSteps versions per call. Each version accepted is
// kept in the store before the next is asked for, under the store lock; the
// newest must not have expired ("root_expired"). Any other failure of a
// request or a step fails the fetch with its code; a root or a signature
// file above policy.maxRootBytes is "root_limit". A policy that follows no
// chain answers itself twice and asks nothing.
Trust followRoots(const std::filesystem::path& privateRoot, const Policy& policy,
                  const std::string& base, Connections& connections, const HttpSource& source,
                  const FetchControls& controls, const FetchProgress& progress,
                  std::uint64_t now);

}  // namespace kelvaris::update::fetch
