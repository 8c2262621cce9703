// What support is told of a store, read without changing it, and whether the
// active release may still be played without the release server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "store/layout.hpp"
#include "store/session.hpp"

namespace kelvaris::update::detail {

// The active release's stored manifest verified as an offer is, its expiry
// enforced: "manifest_time" once it has expired. Read-only.
void requireUnexpired(const Session& session, const Policy& policy, std::uint64_t now);

// A store as it is now. Nothing is repaired, healed, removed or written: the
// state file is read as it is, the active release is read back and every
// file of it hashed, the download areas are measured. The store lock is held
// only while the active release is read back.
struct Inspection {
    State state;
    // The code of a state file that holds no state record, else empty.
    std::string stateFault;
    // The active release as read back, or the code its read-back failed with
    // (empty without an active release or while the state is damaged).
    std::optional<Result> active;
    std::string activeFault;
    // The active release's manifest has expired: it is not played offline.
    bool expired = false;
    // The version of the newest trust root the store follows (the compiled
    // one's, 1, for a build that follows no chain).
    std::uint64_t trustRoot = 0;
    std::uint64_t freeBytes = 0;
    // Download areas (unfinished fetches) and the bytes of their files.
    std::size_t downloadAreas = 0;
    std::uint64_t downloadBytes = 0;
};
// The store at root ("directory_missing" and the chain's codes when there is
// none).
Inspection inspect(const fs::path& root, const Policy& policy, std::uint64_t now);

}  // namespace kelvaris::update::detail
