// The install transaction. Every step runs in a fixed order and the first
// failure decides.
#include "store/transaction.hpp"

#include <algorithm>

#include "base/diagnostics.hpp"
#include "verification/release.hpp"
#include "verification/text.hpp"

namespace kelvaris::update::detail {

using platform::Access;
using platform::Directory;
using platform::File;
using platform::Kind;

namespace {

// A release directory already holding this manifest and signature, intact.
void checkExisting(const Directory& releases, const std::string& name, const Manifest& m,
                   Code manifestCode, Code signatureCode) {
    const std::string prefix = name + "/";
    require(platform::readSmall(releases, prefix + manifestName, maxManifestBytes) == m.bytes(),
            manifestCode);
    require(platform::readSmall(releases, prefix + signatureName, maxSignatureBytes) ==
                textOf(m.signature()),
            signatureCode);
    verifyTree(releases.child(name, Missing::Fail), m);
}

// A release directory that is not intact steps aside for its fresh copy as
// ".damaged-N-DIGEST-ID": it still tells which release it was.
constexpr std::string_view damagedPrefix = ".damaged-";

std::string damagedName(const std::string& name) {
    return std::string(damagedPrefix) + name + "-" + uniqueId();
}

// The release name "N-DIGEST" a directory set aside was a copy of; nullopt
// for any other name.
std::optional<std::string> damagedRelease(const std::string& entry) {
    const std::size_t dash = entry.rfind('-');
    if (!entry.starts_with(damagedPrefix) || dash < damagedPrefix.size()) return std::nullopt;
    std::string name = entry.substr(damagedPrefix.size(), dash - damagedPrefix.size());
    if (!releaseOf(name)) return std::nullopt;
    return name;
}

// True when "releases" of a store without a state holds nothing but what a
// first install cut off between publishing its release and writing the
// state leaves (a power cut can): release directories below m, and under
// m's own number only m's own directory, which the install adopts once it
// has checked it; each of them may also have been set aside as damaged by
// such an install. Anything else may be a store whose state was lost, where
// a release installed could be a downgrade.
bool onlyFirstInstallsBelow(const Directory& releases, const Manifest& m,
                            const std::string& name) {
    bool only = true;
    releases.list([&](const std::string& entry, Kind kind) {
        const std::string release = damagedRelease(entry).value_or(entry);
        const std::optional<std::uint64_t> number = releaseOf(release);
        only = only && kind == Kind::Directory && number &&
               (*number < m.release() || release == name);
    });
    return only;
}

// The open entrypoint of a committed release: its bytes were checked as they
// were staged, under the same lock, when it had identity `staged` (an
// adopted orphan was read back whole just before), and it must still have
// it ("file_hash").
Active activeAfterCommit(const Session& session, const Policy& policy, const Manifest& m,
                         const Directory& releases, const std::string& name,
                         const std::optional<platform::FileIdentity>& staged) {
    Active active;
    active.result = result(session.rootPath(), m, policy, Result::Status::Installed);
    active.manifest = m;
    active.directory = releases.child(name, Missing::Fail);
    active.directory.lockShared();
    active.entrypoint = openListed(active.directory, policy.entrypoint);
    active.entrypointChecked = staged ? *staged : active.entrypoint.identity();
    require(active.entrypoint.identity() == active.entrypointChecked, "file_hash");
    return active;
}

// Moves the entry `name` of releases, a release directory that is not
// intact, out of the way of its fresh copy, to a name that the next prune
// removes once no client holds it. Where the folder of a running client
// cannot be moved (Windows), "release_in_use": the client keeps its release
// and a run after it has exited repairs.
void setAside(const Directory& releases, const std::string& name) {
    try {
        releases.move(name, releases, damagedName(name));
    } catch (const Error&) {
        bool held = false;
        try {
            held = releases.kind(name) == Kind::Directory && heldByClient(releases, name);
        } catch (const Error&) {
        }
        require(!held, "release_in_use");
        throw;
    }
}

}  // namespace

Transaction::Transaction(Session& session, const Policy& policy, const Manifest& m,
                         Purpose purpose)
    : session_(session),
      policy_(policy),
      m_(m),
      repair_(purpose == Purpose::Repair),
      name_(releaseName(m)) {
    const State& old = session.state();
    const Directory& root = session.root();
    // A lost state leaves nothing to judge the releases by: none of them
    // verifies, so none is a floor.
    if (!old.exists && session.origin() != StateOrigin::Lost) {
        const Kind releases = root.kind(releasesName);
        require(releases != Kind::Unknown, "filesystem_status");
        if (releases != Kind::Missing)
            require(onlyFirstInstallsBelow(root.child(releasesName, Missing::Fail), m, name_),
                    "missing_state_with_releases");
    }
    if (old.exists && !repair_) {
        const Standing offered = standing(old, m);
        requireInstallable(offered);
        current_ = offered == Standing::Active;
    }
    releases_ = root.child(releasesName, Missing::Create);
}

Result Transaction::alreadyCurrent() {
    checkExisting(releases_, name_, m_, "installed_manifest", "installed_signature");
    return result(session_.rootPath(), m_, policy_, Result::Status::AlreadyCurrent);
}

void Transaction::begin() { stage_.emplace(session_.root(), stagePrefix, Code("stage_exists")); }

bool Transaction::intactOrphan() const {
    try {
        checkExisting(releases_, name_, m_, "orphan_manifest", "orphan_signature");
        return true;
    } catch (const Error&) {
        // Why it is not intact ("orphan_manifest", "orphan_signature", the
        // codes of its tree) changes nothing: a fresh copy replaces it.
        detail::diagnoseCurrentException("release " + name_ + " left by an interrupted install set aside");
        return false;
    }
}

Access Transaction::accessOf(const Entry& e) const {
    return e.path == policy_.entrypoint ? Access::Program : Access::Public;
}

void Transaction::staged(const Entry& e, const File& file) {
    if (e.path == policy_.entrypoint) entrypoint_ = file.identity();
}

void Transaction::copy(const Entry& e, File& source) {
    File target = stage_->create(e.path, accessOf(e));
    copyOrCheck(source, e, &target);
    staged(e, target);
    stage_->finish(std::move(target));
}

Transaction::Link Transaction::link(const Entry& e, const Directory& directory,
                                    std::string_view path,
                                    const std::optional<platform::FileIdentity>& checked) {
    try {
        File source = openListed(directory, path);
        // Hashed by the read-back under this very hold of the lock, and not
        // written since: the bytes are proven without reading them again.
        const bool proven = checked && source.identity() == *checked;
        // The identity before the hash: a write during it is seen later.
        staged(e, source);
        if (!stage_->link(source, directory, path, e.path, accessOf(e))) return Link::Copy;
        if (!proven) {
            // The new name reaches the file held open: hashing through the
            // handle proves the staged bytes.
            try {
                copyOrCheck(source, e, nullptr);
            } catch (const Error&) {
                stage_->directory().removeFile(e.path);
                throw;
            }
        }
        return Link::Linked;
    } catch (const Error& error) {
        if (hasCode(error, "disk_space")) throw;
        return Link::Refused;
    }
}

bool Transaction::take(const Entry& e, const Directory& directory, std::string_view path) {
    try {
        File source = openListed(directory, path);
        File target = stage_->create(e.path, accessOf(e));
        // A shared-block copy writes nothing; its bytes are still read and
        // hashed once, from the new file itself.
        if (target.cloneFrom(source)) {
            const Hashed found = hashThrough(target, nullptr, e.size, "file_size");
            require(found.size == e.size, "file_size");
            require(found.sha256 == e.sha256, "file_hash");
        } else {
            copyOrCheck(source, e, &target);
        }
        staged(e, target);
        stage_->finish(std::move(target));
        return true;
    } catch (const Error& error) {
        stage_->directory().removeFile(e.path);
        // Room is what a download would need too: never traded for one.
        if (hasCode(error, "disk_space")) throw;
        return false;
    }
}

const std::string& Transaction::stageName() const { return stage_->name(); }

bool Transaction::discard() noexcept { return !stage_ || stage_->discard(); }

void Transaction::adopt(const Directory& directory, std::span<const Proven> files) {
    const auto check = [&](const Proven& held) {
        require(openListed(directory, m_.files()[held.index].path).identity() == held.identity,
                "file_hash");
    };
    for (const Proven& held : files) check(held);
    for (const Proven& held : files) {
        const Entry& e = m_.files()[held.index];
        check(held);
        stage_->moveIn(directory, e.path, e.path, accessOf(e));
        if (e.path == policy_.entrypoint) entrypoint_ = held.identity;
    }
}

Active Transaction::commit(std::uint64_t now) {
    for (const auto& [name, text] : {std::pair(manifestName, m_.bytes()),
                                     std::pair(signatureName, textOf(m_.signature()))}) {
        File file = stage_->create(name, Access::Public);
        file.write(text);
        stage_->finish(std::move(file));
    }
    // Every byte of every staged file was hashed as this process wrote it,
    // under this lock: the check of the stage is its inventory and sizes.
    treeInventory(stage_->directory(), m_, Tree::Installed, Sizes::Checked);

    const Kind existing = releases_.kind(name_);
    require(existing != Kind::Unknown, "filesystem_status");
    if (!repair_ && existing != Kind::Missing && intactOrphan()) {
        // An orphan of an install interrupted between its rename and its
        // state write, this very release and intact: adopted once its name
        // is durable.
        if (!discard()) detail::diagnose("the stage of an adopted release could not be removed whole");
        stage_.reset();
        entrypoint_.reset();
        releases_.flush();
    } else {
        // A damaged active release (a repair) or an orphan that is not
        // intact steps aside; a crash from here on leaves a state naming a
        // missing or fresh directory, or the old release, which the next
        // fetch repairs or updates. Every byte and every entry of the stage
        // reaches the disk before the rename that makes it a release. The
        // copy set aside is removed by a prune once no client holds it.
        if (existing != Kind::Missing) setAside(releases_, name_);
        stage_->commit(releases_, name_);
        stage_.reset();
    }
    const State old = session_.state();
    if (!repair_) {
        persist(session_.root(), m_, std::max(now, old.time));
        State now_{};
        now_.exists = true;
        now_.release = m_.release();
        now_.digest = m_.digest();
        now_.time = std::max(now, old.time);
        session_.setState(now_);
    }
    return activeAfterCommit(session_, policy_, m_, releases_, name_, entrypoint_);
}

}  // namespace kelvaris::update::detail
