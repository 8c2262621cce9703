// A session: the store lock held and the state read or healed.
#include "store/session.hpp"
#include "verification/release.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/diagnostics.hpp"

namespace kelvaris::update::detail {

using platform::Directory;
using platform::Kind;

namespace {

// The highest release directory whose stored manifest and signature verify
// (expiry not enforced) and whose name is its manifest's; none without one.
// Its files are not read.
std::optional<Manifest> highestVerifiedRelease(const Session& session, const Policy& policy,
                                               std::uint64_t now) {
    const Directory& root = session.root();
    if (root.kind(releasesName) != Kind::Directory) return std::nullopt;
    const Directory releases = root.child(releasesName, Missing::Fail);
    std::vector<std::pair<std::uint64_t, std::string>> names;
    releases.list([&](const std::string& name, Kind kind) {
        if (const std::optional<std::uint64_t> release = releaseOf(name);
            release && kind == Kind::Directory)
            names.emplace_back(*release, name);
    });
    std::sort(names.rbegin(), names.rend());
    for (const auto& [release, name] : names) {
        try {
            Manifest m = session.storedManifest(releases.child(name, Missing::Fail), policy, now);
            if (releaseName(m) == name) return m;
        } catch (const Error&) {
            // Metadata that does not verify names no release.
            detail::diagnoseCurrentException("release " + name + " cannot name the state");
        }
    }
    return std::nullopt;
}

// Heals a state file that holds no state record: its first bytes are kept
// for support, then the state names the highest release that verifies. Each
// step replaces one file atomically and the damaged state goes last, so a
// crash anywhere leaves it for the next heal. With no release to name, the
// damaged file stays and the store is as a fresh one until an install
// replaces it.
StateOrigin rebuildState(const Session& session, const std::string& damaged,
                         const Healing& healing) {
    const Directory& root = session.root();
    replaceSmall(root, damagedStateName, damaged);
    const std::optional<Manifest> floor =
        highestVerifiedRelease(session, healing.policy, healing.now);
    if (!floor) return StateOrigin::Lost;
    persist(root, *floor, healing.now);
    return StateOrigin::Rebuilt;
}

}  // namespace

Session::Session(const fs::path& root, platform::Missing missing,
                 const platform::Directory::Codes& codes)
    : rootPath_(platform::normalAbsolute(root)),
      // The folders above the root are the user's or the system's choice
      // and are reached as the system resolves them, links included; the
      // root and everything below it never through a link.
      root_(Directory::named(rootPath_, missing, codes)),
      lock_(lockStore(root_)),
      state_(loadState(root_)) {}

Session::Session(const fs::path& root, platform::Missing missing,
                 const platform::Directory::Codes& codes, const Healing& healing)
    : rootPath_(platform::normalAbsolute(root)),
      root_(Directory::named(rootPath_, missing, codes)),
      lock_(lockStore(root_)) {
    const StateRead read = readState(root_);
    if (!read.damage) {
        state_ = read.state;
        return;
    }
    detail::diagnose(std::string("damaged state file set aside: ") + read.damage->what());
    origin_ = rebuildState(*this, read.damaged, healing);
    if (origin_ == StateOrigin::Rebuilt) state_ = loadState(root_);
}

// One operation verifies with one policy, and its clock only moves on: a
// stored manifest that verified once under this lock verifies again.
Manifest Session::storedManifest(const Directory& release, const Policy& policy,
                                 std::uint64_t now) const {
    StoredMetadata stored = readMetadata(release);
    const auto same = [&](const Manifest& m) {
        return m.bytes() == stored.manifest && textOf(m.signature()) == stored.signature;
    };
    if (const auto found = std::find_if(verified_.begin(), verified_.end(), same);
        found != verified_.end())
        return *found;
    Manifest m = verifyStored(std::move(stored.manifest), bytesOf(stored.signature), policy, now);
    verified_.push_back(m);
    return m;
}

void Session::known(const Manifest& m) const { verified_.push_back(m); }

}  // namespace kelvaris::update::detail
