// The trust root a store keeps: the newest root a fetch accepted, stored
// under "trust-root-v1" with its digest, replaced durably and never by a
// lower version. The compiled root and the stored one: the higher version
// is the newest trusted.
#pragma once

#include "platform/platform.hpp"
#include "verification/trust_root.hpp"

#include <filesystem>
#include <string_view>

namespace kelvaris::update::detail {

// Whether a stored root that does not read back is set aside (as
// "trust-root-v1.damaged", so that the chain is walked again from the
// compiled root) or only passed over (a reader that must leave the store as
// it is).
enum class DamagedRoot { SetAside, PassOver };

// The newest root that the policy's compiled root and the store's agree on:
// the higher version of the two.
TrustRoot newestTrustRoot(const platform::Directory& root, const Policy& policy,
                          DamagedRoot damaged);
// Keeps `accepted` as the store's root (durable replacement); a version not
// above the stored one is not written.
void keepTrustRoot(const platform::Directory& root, const TrustRoot& accepted,
                   const Policy& policy);

// The policy a store's releases are read back with (storedPolicy of the
// newest root): the policy itself when it follows no chain.
Policy storedReleasePolicy(const platform::Directory& root, const Policy& policy);
// The policy a release offered to the store at `path` is verified with
// (releasePolicy of the newest root; the compiled root's where there is no
// store yet): the policy itself when it follows no chain.
Policy offeredReleasePolicy(const std::filesystem::path& path, const Policy& policy);
// "key_revoked" for a stored manifest whose key the newest root revoked.
void refuseRevokedStored(const platform::Directory& root, const Policy& policy,
                         std::string_view manifest);

}  // namespace kelvaris::update::detail
