// The install transaction, as steps that the local install and the fetch
// share: a stage filled from any mix of sources (a payload, a kept release, a
// download) and committed at once, installing a release or repairing the
// active one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "store/read_back.hpp"
#include "store/session.hpp"
#include "store/layout.hpp"

namespace kelvaris::update::detail {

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
