// The prune: what runs left behind, and the releases no install needs.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "store/session.hpp"

namespace kelvaris::update::detail {

// Releases kept after an install: the active one and the one before it.
inline constexpr std::size_t keptReleases = 2;

// How much a prune removes besides the leftovers of runs that are gone.
//   Leftovers: no release; what an update removes before it starts, so
//              that no player waits for a release's removal.
//   Kept:      releases no install needs: all but the active one and the
//              keptReleases - 1 highest below it.
//   Room:      every release but the active one, as the next install would
//              leave no more, to make room for an update.
enum class Prune { Leftovers, Kept, Room };
struct PruneScope {
    Prune reach = Prune::Kept;
    // Entries of the root that stay whatever their name: a running
    // transaction's stage and download area.
    std::vector<std::string_view> keep;
    // Release directories (names in "releases") that stay whatever the
    // reach: those a running update still reads from.
    std::vector<std::string_view> releases;
    // Name prefixes of directories that a caller keeps in the root across
    // runs (the fetch's download areas): each is in use while a process
    // holds the lock file ("updater.lock") inside it, and goes otherwise.
    std::vector<std::string_view> areas;
};
// Removes, under the lock: the releases the scope's reach names (and
// anything else in "releases"), stage directories of runs that are gone,
// state files left half-written, and the scope's areas that no process
// holds. The scope's releases stay, as does a directory of "releases" that
// a running client holds (a release, or a damaged copy set aside), or a
// release that cannot be moved aside whole. Removal never crosses into
// another file system and only unlinks names. Best effort.
void prune(const Session& session, const PruneScope& scope) noexcept;

}  // namespace kelvaris::update::detail
