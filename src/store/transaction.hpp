// The install transaction and the read-back, as steps that the local install
// and the fetch share: one hold of the store lock (Session), the release it
// names read back (readBack), and a stage filled from any mix of sources (a
// payload, a kept release, a download) and committed at once (Transaction).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.hpp"

namespace kelvaris::update::detail {

// Releases kept after an install: the active one and the one before it.
inline constexpr std::size_t keptReleases = 2;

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

// Where the store holds the bytes of m's entries: every file of its kept
// releases with the size and digest of an entry, for taking the file instead
// of downloading it again. Releases whose metadata does not verify are left
// out. A few bytes a file, however large the releases; the kept releases'
// manifests, which the session holds anyway, are held once more by handle.
class LocalFiles {
public:
    // One file of a kept release.
    struct Place {
        std::uint32_t release = 0;  // the kept release, by its index
        std::uint32_t entry = 0;    // the file's index in that release's manifest
    };

    // A content by its size and SHA-256.
    using Content = std::pair<std::uint64_t, std::string>;

    // `active`, when given, is the store's active release as read back; it
    // must outlive this object.
    LocalFiles(const Session& session, const Policy& policy, std::uint64_t now, const Manifest& m,
               const Active* active = nullptr);

    // The files that hold the bytes of m's entry i and have not been
    // refused, the newest release first.
    std::span<const Place> of(std::size_t i) const;
    // The first of of(i) is not the listed bytes (or is gone): no entry with
    // the same bytes tries it again.
    void refuse(std::size_t i);
    // Looks for the files holding the contents `also` (the bases of
    // patches) among the kept releases found on construction, replacing an
    // earlier lookup; no manifest is read or verified again.
    void lookUp(const std::vector<Content>& also);
    // The files that hold the content also[b] of the last lookUp, the
    // newest release first.
    std::span<const Place> ofAlso(std::size_t b) const;

    // The name of the place's release directory in "releases", and its path.
    const std::string& release(const Place& place) const { return names_[place.release]; }
    std::string_view path(const Place& place) const {
        return kept_[place.release].files()[place.entry].path;
    }
    // Set when the read-back of the active release hashed this very file.
    std::optional<platform::FileIdentity> checked(const Place& place) const;

private:
    using Key = std::pair<std::uint64_t, std::string_view>;
    // The places of the kept releases' files holding the sorted contents,
    // grouped by content, each group the newest release first: those of
    // content c are places[first[c]] up to places[first[c + 1]].
    struct Found {
        std::vector<Place> places;
        std::vector<std::uint32_t> first;
    };
    Found find(const std::vector<Key>& contents) const;

    std::vector<std::string> names_;
    std::vector<Manifest> kept_;
    // m's contents, those not refused from next_[c] on; contentOf_[i] is
    // the content of m's entry i.
    Found entries_;
    std::vector<std::uint32_t> next_;
    std::vector<std::uint32_t> contentOf_;
    // The contents of the last lookUp, and also[b]'s among them.
    Found also_;
    std::vector<std::uint32_t> alsoContent_;
    // The active release's index among the kept ones, and what its
    // read-back found.
    std::optional<std::uint32_t> activeRelease_;
    const std::vector<platform::FileIdentity>* activeChecked_ = nullptr;
};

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

// One install into the session's store. The checks against the state run on
// construction; then either the release is current already, or a stage is
// filled (from several threads if need be) and committed.
class Transaction {
public:
    // What the transaction does to the store.
    //   Install: makes m the active release.
    //   Repair:  m is the active release itself, whose directory is
    //            damaged: a fresh copy replaces it.
    enum class Purpose { Install, Repair };

    // m is written to the stage as it was verified, its bytes and signature.
    Transaction(Session& session, const Policy& policy, const Manifest& m,
                Purpose purpose = Purpose::Install);

    // True when the state names m already (never for a repair).
    bool current() const noexcept { return current_; }
    // For a current release: its directory holds this manifest and
    // signature, intact ("installed_manifest", "installed_signature", the
    // codes of its tree).
    Result alreadyCurrent();

    // Makes the stage ("stage_exists").
    void begin();
    // Stages e from source, hashing every byte as it is written: "file_size"
    // as soon as it is longer than listed or when it ends short, "file_hash".
    void copy(const Entry& e, platform::File& source);
    // What link() did with a file of a kept release.
    //   Linked:  staged under a second name, its bytes proven.
    //   Copy:    the file system cannot link it here: take() copies it.
    //   Refused: its bytes are not the listed ones (nothing staged).
    enum class Link { Linked, Copy, Refused };
    // Stages e as a second name of the file at path below directory (a kept
    // release). Its bytes are hashed once, unless `checked` is the identity
    // the read-back under this lock found for them and the file still has
    // it. "disk_space" when the volume is full.
    Link link(const Entry& e, const platform::Directory& directory, std::string_view path,
              const std::optional<platform::FileIdentity>& checked);
    // As copy from the file at path below directory (a kept release), but a
    // mismatch leaves nothing staged and answers false. A file system that
    // can share blocks between files copies nothing. A full volume is
    // "disk_space", never false.
    bool take(const Entry& e, const platform::Directory& directory, std::string_view path);
    // A listed file that a download area holds: its index in the manifest
    // and the identity it had when its bytes were hashed under this lock.
    struct Proven {
        std::size_t index;
        platform::FileIdentity identity;
    };
    // Moves each file at its listed path below directory into the stage. A
    // file written since its bytes were hashed is refused ("file_hash"):
    // every one is checked before any moves, so that a refusal leaves all of
    // them where they are, and each again as it moves.
    void adopt(const platform::Directory& directory, std::span<const Proven> files);

    // The stage's name in the store root, while it exists.
    const std::string& stageName() const;

    // The metadata files, the stage check (every listed file present at its
    // size, nothing else), the rename that publishes the stage (adopting an
    // intact orphan, or putting the fresh copy in the place of a damaged
    // directory, the active one or an orphan, which is set aside) and the
    // state. A damaged directory that a running client holds stays where the
    // system cannot move it ("release_in_use"). Answers the active release,
    // held open, without reading it again: its bytes were checked as they
    // were written under this lock. Nothing is removed: the caller prunes
    // when it suits it (a player's client starts first).
    Active commit(std::uint64_t now);
    // Removes the stage of a transaction that will not be committed;
    // answers whether nothing of it is left (true when there is none).
    // Whatever holds open a file the stage names must be closed first (the
    // entrypoint of an Active whose files were linked): Windows removes no
    // name of a file open without delete sharing.
    [[nodiscard]] bool discard() noexcept;

private:
    // The directory under m's name, left by an install cut between its
    // rename and its state write, holds this manifest and signature and is
    // intact.
    bool intactOrphan() const;
    platform::Access accessOf(const Entry& e) const;
    // Notes the identity of a staged file whose bytes were just proven.
    void staged(const Entry& e, const platform::File& file);

    Session& session_;
    const Policy& policy_;
    const Manifest& m_;
    bool repair_;  // purpose is Repair
    bool current_ = false;
    platform::Directory releases_;
    std::string name_;
    std::optional<platform::Stage> stage_;
    // The staged entrypoint's identity when its bytes were proven.
    std::optional<platform::FileIdentity> entrypoint_;
};

}  // namespace kelvaris::update::detail
