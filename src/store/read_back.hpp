// The release a session's state names, read back under the lock (readBack),
// held open as it was checked (Active), and its client started (launch).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "store/session.hpp"
#include "store/layout.hpp"

namespace kelvaris::update::detail {

// A release read back under the lock: its receipt, and its directory and
// entrypoint held open as they were checked. The directory is held with a
// shared lock, so no prune removes it while its client may run.
struct Active {
    Result result;
    // The release's manifest, verified once by this operation.
    std::optional<Manifest> manifest;
    platform::Directory directory;
    platform::File entrypoint;
    // Every file of the release as the read-back hashed it, in manifest
    // order: under the same hold of the store lock, a file that still has
    // its identity holds the listed bytes. Empty after a commit.
    std::vector<platform::FileIdentity> checked;
    // The entrypoint's identity when its bytes were proven.
    platform::FileIdentity entrypointChecked;
};

// Starts the release's client from its held entrypoint and waits for it
// (see platform::runAndWait), once the entrypoint still has the identity its
// bytes were proven with: one written since is refused ("file_hash"). What
// the user's own processes write while the client runs is beyond this check.
int launch(const Active& active);

// The state's release must exist ("not_installed") and the clock must not
// be set back against it ("clock_rollback").
void checkActive(const Session& session, const Policy& policy, std::uint64_t now);
// The release the state names, read back: its metadata, every file's size and
// digest. A damaged release fails with the code of its first fault.
Active readBack(const Session& session, const Policy& policy, std::uint64_t now);

// What the store makes of a verified offer m, under the session's lock.
//   Current: m is the active release, which read back intact: `active`.
//   Install: m is to be installed over the active release (read back in
//            `active`, when there is one intact).
//   Repair:  m is the active release, whose directory is damaged: a fresh
//            copy replaces it.
// The active release read back damaged does not stop a higher release; any
// other offer leaves its failure as it is. An offer the store does not
// install over the active release is refused ("downgrade",
// "same_release_different_digest").
struct Judgement {
    enum class Action { Current, Install, Repair };
    Action action = Action::Install;
    std::optional<Active> active;
};
Judgement judgeOffer(const Session& session, const Policy& policy, const Manifest& m,
                     std::uint64_t now);

}  // namespace kelvaris::update::detail
