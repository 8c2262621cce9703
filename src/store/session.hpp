// One hold of the store lock (Session): the root opened, the lock taken and
// the state read, a damaged state file healed when the caller asks.
#pragma once

#include <cstdint>

#include "store/layout.hpp"

namespace kelvaris::update::detail {

// What a session that heals a damaged state file verifies release
// directories with.
struct Healing {
    const Policy& policy;
    std::uint64_t now;
};

// Where a session's state came from.
//   Read:    the state file as it is (or no state: there is no file).
//   Rebuilt: the file held no state record; the state was written anew,
//            naming the highest release whose metadata verifies.
//   Lost:    the file held no state record and no release verifies: no
//            state, and the releases found bind no install (the damaged
//            file stays until an install replaces it).
enum class StateOrigin { Read, Rebuilt, Lost };

// One hold of the store lock, from construction to destruction.
class Session {
public:
    // Opens the root (its missing levels made or not, the chain judged with
    // codes), takes the lock and reads the state. A state file whose bytes
    // are no state record fails with the record's code.
    Session(const fs::path& root, platform::Missing missing,
            const platform::Directory::Codes& codes = platform::Directory::storeCodes);
    // The same, but a state file whose bytes are no state record is healed
    // under the lock: its first bytes are kept as damagedStateName
    // (replacing an earlier copy), and the state is rebuilt from the highest
    // release directory whose stored manifest and signature verify, expiry
    // not enforced and its files not read (they are judged as the active
    // release's are). That release is then the floor of every install, as
    // the release of any state is.
    Session(const fs::path& root, platform::Missing missing,
            const platform::Directory::Codes& codes, const Healing& healing);

    const fs::path& rootPath() const noexcept { return rootPath_; }
    const platform::Directory& root() const noexcept { return root_; }
    const State& state() const noexcept { return state_; }
    StateOrigin origin() const noexcept { return origin_; }
    void setState(const State& state) { state_ = state; }

    // The manifest a release directory of this store holds, verified with
    // its signature as a stored manifest is (expiry not enforced); its files
    // are not read. The stored bytes and signature are read every time, and
    // verified once under this hold of the lock: those of a manifest
    // verified before, or made known, answer that very Manifest.
    Manifest storedManifest(const platform::Directory& release, const Policy& policy,
                            std::uint64_t now) const;
    // A manifest the operation verified itself (the server's answer, which
    // passed every check a stored one must): stored bytes and signature that
    // are its own are not verified again.
    void known(const Manifest& m) const;

private:
    fs::path rootPath_;
    platform::Directory root_;
    platform::File lock_;
    State state_;
    StateOrigin origin_ = StateOrigin::Read;
    // Each manifest verified under this hold of the lock; they share their
    // bytes with the copies handed out.
    mutable std::vector<Manifest> verified_;
};

}  // namespace kelvaris::update::detail
