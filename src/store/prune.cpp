// The prune. Best effort: what it cannot remove now, the next one removes.
#include "store/prune.hpp"
#include "verification/release.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/diagnostics.hpp"

namespace kelvaris::update::detail {

using platform::Directory;
using platform::File;
using platform::Kind;

namespace {

// Removes one directory of releases unless a running client holds it. A
// release is moved aside whole first (Windows refuses to move a directory
// with a file in use), so that no release is ever left half-removed under
// its own name; a copy already set aside (a damaged release, a removal cut
// short) is removed where it is.
void removeUnheld(const Directory& releases, const std::string& name) {
    try {
        if (heldByClient(releases, name)) return;
        if (!releaseOf(name)) {
            releases.removeTree(name);
            return;
        }
        const std::string aside = ".removing-" + uniqueId();
        releases.move(name, releases, aside);
        releases.removeTree(aside);
    } catch (...) {
        // Held or in use: the next prune tries again.
        detail::diagnoseCurrentException("release " + name + " kept for now");
    }
}

}  // namespace

void prune(const Session& session, const PruneScope& scope) noexcept {
    const Prune reach = scope.reach;
    const auto kept = [&](const std::string& name) {
        return std::find(scope.keep.begin(), scope.keep.end(), name) != scope.keep.end();
    };
    const auto area = [&](const std::string& name) {
        return std::any_of(scope.areas.begin(), scope.areas.end(),
                           [&](std::string_view prefix) { return name.starts_with(prefix); });
    };
    try {
        const Directory& root = session.root();
        const State& state = session.state();
        if (reach != Prune::Leftovers && state.exists &&
            root.kind(releasesName) == Kind::Directory) {
            const Directory releases = root.child(releasesName, Missing::Fail);
            const std::string active = releaseName(state.release, state.digest);
            std::vector<std::pair<std::uint64_t, std::string>> older;
            std::vector<std::string> remove;
            releases.list([&](const std::string& name, Kind) {
                if (name == active) return;
                const std::optional<std::uint64_t> release = releaseOf(name);
                if (release && *release < state.release)
                    older.emplace_back(*release, name);
                else
                    remove.push_back(name);
            });
            std::sort(older.rbegin(), older.rend());
            const std::size_t below = reach == Prune::Room ? 0 : keptReleases - 1;
            for (std::size_t i = below; i < older.size(); ++i) remove.push_back(older[i].second);
            for (const std::string& name : remove) {
                if (std::find(scope.releases.begin(), scope.releases.end(), name) !=
                    scope.releases.end())
                    continue;
                if (releases.kind(name) == Kind::Directory)
                    removeUnheld(releases, name);
                else
                    releases.removeFile(name);
            }
        }
        std::vector<std::string> leftovers;
        root.list([&](const std::string& name, Kind kind) {
            if (kept(name)) return;
            // A state file that an install did not get to rename.
            if (kind == Kind::Regular && name.starts_with(".state-")) root.removeFile(name);
            if (kind != Kind::Directory) return;
            if (name.starts_with(stagePrefix) || area(name)) leftovers.push_back(name);
        });
        for (const std::string& name : leftovers) {
            // An area in use is locked by its process; stages are made only
            // under the store lock, which this process holds.
            if (area(name)) {
                try {
                    const Directory held = root.child(name, Missing::Fail);
                    if (held.kind(lockName) == Kind::Regular)
                        File taken(held, lockName, File::Mode::Lock);
                } catch (const Error&) {
                    continue;
                }
            }
            root.removeTree(name);
        }
    } catch (...) {
        // What is not removed now is removed by the next install.
        detail::diagnoseCurrentException("leftovers not removed");
    }
}

}  // namespace kelvaris::update::detail
