// The install transaction, the read-back and the prune. Every step runs in a
// fixed order and the first failure decides.
#include "store/transaction.hpp"

#include <algorithm>

#include "base/diagnostics.hpp"
#include "base/workers.hpp"
#include "verification/release.hpp"
#include "verification/text.hpp"

namespace kelvaris::update::detail {

using platform::Access;
using platform::Directory;
using platform::File;
using platform::Kind;

namespace {

std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string_view textOf(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The manifest a release directory holds, verified with its signature as a
// stored manifest is (expiry not enforced); its files are not read.
Manifest storedManifest(const Directory& release, const Policy& policy, std::uint64_t now) {
    const StoredMetadata stored = readMetadata(release);
    return verifyStored(stored.manifest, bytesOf(stored.signature), policy, now);
}

// A release directory already holding this manifest and signature, intact.
void checkExisting(const Directory& releases, const std::string& name, const Manifest& m,
                   std::string_view bytes, std::string_view signature, Code manifestCode,
                   Code signatureCode) {
    const std::string prefix = name + "/";
    require(platform::readSmall(releases, prefix + manifestName, maxManifestBytes) == bytes,
            manifestCode);
    require(platform::readSmall(releases, prefix + signatureName, maxSignatureBytes) ==
                signature,
            signatureCode);
    verifyTree(releases.child(name, Missing::Fail), m);
}


// The release number of a directory named "N-DIGEST"; nullopt for any other
// name.
std::optional<std::uint64_t> releaseOf(const std::string& name) {
    const std::size_t dash = name.find('-');
    if (dash == std::string::npos || !isHash(std::string_view(name).substr(dash + 1)))
        return std::nullopt;
    try {
        return number(std::string_view(name).substr(0, dash));
    } catch (const Error&) {
        return std::nullopt;
    }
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
    active.directory = releases.child(name, Missing::Fail);
    active.directory.lockShared();
    active.entrypoint = openListed(active.directory, policy.entrypoint);
    active.entrypointChecked = staged ? *staged : active.entrypoint.identity();
    require(active.entrypoint.identity() == active.entrypointChecked, "file_hash");
    return active;
}

// The identity the read-back found for the entrypoint.
platform::FileIdentity entrypointOf(const Manifest& m, const Policy& policy,
                                    const std::vector<platform::FileIdentity>& checked) {
    for (std::size_t i = 0; i < m.files().size(); ++i)
        if (m.files()[i].path == policy.entrypoint) return checked.at(i);
    fail("missing_entrypoint");
}

// True when a running client holds the directory `name` of releases: its
// launcher keeps a shared lock on the directory it started the client from,
// under whatever name the directory has since been given. The probe's own
// lock goes with the handle; the store lock, held by the caller, keeps new
// holders away meanwhile.
bool heldByClient(const Directory& releases, const std::string& name) {
    const Directory directory = releases.child(name, Missing::Fail);
    try {
        directory.lockExclusive();
        return false;
    } catch (const Error& error) {
        if (hasCode(error, "file_open_or_lock")) return true;
        throw;
    }
}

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

// The highest release directory whose stored manifest and signature verify
// (expiry not enforced) and whose name is its manifest's; none without one.
// Its files are not read.
std::optional<Manifest> highestVerifiedRelease(const Directory& root, const Policy& policy,
                                               std::uint64_t now) {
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
            Manifest m = storedManifest(releases.child(name, Missing::Fail), policy, now);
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
StateOrigin rebuildState(const Directory& root, const std::string& damaged,
                         const Healing& healing) {
    replaceSmall(root, damagedStateName, damaged);
    const std::optional<Manifest> floor = highestVerifiedRelease(root, healing.policy, healing.now);
    if (!floor) return StateOrigin::Lost;
    persist(root, *floor, healing.now);
    return StateOrigin::Rebuilt;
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
    origin_ = rebuildState(root_, read.damaged, healing);
    if (origin_ == StateOrigin::Rebuilt) state_ = loadState(root_);
}

void checkActive(const Session& session, const Policy& policy, std::uint64_t now) {
    require(session.state().exists, "not_installed");
    checkTime(session.state(), policy, now);
}

Active readBack(const Session& session, const Policy& policy, std::uint64_t now) {
    checkActive(session, policy, now);
    const State& state = session.state();
    Active active;
    active.directory = session.root().child(
        std::string(releasesName) + "/" + releaseName(state.release, state.digest), Missing::Fail);
    const Manifest m = storedManifest(active.directory, policy, now);
    require(m.release() == state.release && m.digest() == state.digest, "state_manifest");
    verifyTree(active.directory, m, policy.entrypoint, &active.entrypoint, &active.checked);
    active.entrypointChecked = entrypointOf(m, policy, active.checked);
    active.directory.lockShared();
    active.result = result(session.rootPath(), m, policy, Result::Status::AlreadyCurrent);
    return active;
}

LocalFiles::LocalFiles(const Session& session, const Policy& policy, std::uint64_t now,
                       const Manifest& m, const Active* active, const std::vector<Content>& also) {
    // Entries with the same bytes share one content: each can be taken from
    // any file of the store that holds it. The contents (of the entries and
    // of `also`), sorted by size and digest, to be looked up by the kept
    // releases' entries.
    const std::vector<Entry>& files = m.files();
    using Key = std::pair<std::uint64_t, std::string_view>;
    std::vector<Key> contents;
    contents.reserve(files.size() + also.size());
    for (const Entry& e : files) contents.emplace_back(e.size, e.sha256);
    for (const auto& [size, sha256] : also) contents.emplace_back(size, sha256);
    std::sort(contents.begin(), contents.end());
    contents.erase(std::unique(contents.begin(), contents.end()), contents.end());
    const auto contentOf = [&](const Key& key) {
        return static_cast<std::uint32_t>(
            std::lower_bound(contents.begin(), contents.end(), key) - contents.begin());
    };
    contentOf_.reserve(files.size());
    for (const Entry& e : files) contentOf_.push_back(contentOf(Key(e.size, e.sha256)));
    for (const auto& [size, sha256] : also) alsoContent_.push_back(contentOf(Key(size, sha256)));

    std::vector<std::pair<std::uint32_t, Place>> found;  // content, place
    const std::string activeName =
        active ? releaseName(active->result.release, active->result.manifestDigest) : "";
    try {
        if (session.root().kind(releasesName) == Kind::Directory) {
            const Directory releases = session.root().child(releasesName, Missing::Fail);
            std::vector<std::string> names;
            releases.list([&](const std::string& name, Kind kind) {
                if (kind == Kind::Directory && releaseOf(name)) names.push_back(name);
            });
            // The newest first: the active release is the likeliest to hold a file.
            std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
                return *releaseOf(a) > *releaseOf(b);
            });
            for (const std::string& name : names) {
                try {
                    const Manifest kept =
                        storedManifest(releases.child(name, Missing::Fail), policy, now);
                    const auto index = static_cast<std::uint32_t>(releases_.size());
                    releases_.push_back(name);
                    if (name == activeName && active->checked.size() == kept.files().size()) {
                        activeRelease_ = index;
                        activeChecked_ = &active->checked;
                    }
                    for (std::size_t j = 0; j < kept.files().size(); ++j) {
                        const Entry& e = kept.files()[j];
                        const Key wanted(e.size, e.sha256);
                        const auto match =
                            std::lower_bound(contents.begin(), contents.end(), wanted);
                        if (match == contents.end() || *match != wanted) continue;
                        found.emplace_back(
                            static_cast<std::uint32_t>(match - contents.begin()),
                            Place{index, static_cast<std::uint32_t>(j),
                                  static_cast<std::uint32_t>(e.path.size()), paths_.size()});
                        paths_ += e.path;
                    }
                } catch (const Error&) {
                    // A release whose metadata does not verify offers nothing.
                }
            }
        }
    } catch (...) {
        // Nothing local is ever needed: the download covers every file.
        detail::diagnoseCurrentException("files of kept releases not used");
    }

    // Grouped by content, each group in the order found: the newest first.
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    first_.assign(contents.size() + 1, 0);
    for (const auto& [content, place] : found) ++first_[content + 1];
    for (std::size_t c = 0; c < contents.size(); ++c) first_[c + 1] += first_[c];
    places_.reserve(found.size());
    for (const auto& [content, place] : found) places_.push_back(place);
    next_.assign(first_.begin(), first_.end() - 1);
}

std::span<const LocalFiles::Place> LocalFiles::of(std::size_t i) const {
    const std::uint32_t c = contentOf_[i];
    return std::span<const Place>(places_).subspan(next_[c], first_[c + 1] - next_[c]);
}

std::span<const LocalFiles::Place> LocalFiles::ofAlso(std::size_t b) const {
    const std::uint32_t c = alsoContent_[b];
    return std::span<const Place>(places_).subspan(first_[c], first_[c + 1] - first_[c]);
}

void LocalFiles::refuse(std::size_t i) {
    const std::uint32_t c = contentOf_[i];
    if (next_[c] < first_[c + 1]) ++next_[c];
}

std::optional<platform::FileIdentity> LocalFiles::checked(const Place& place) const {
    if (!activeRelease_ || place.release != *activeRelease_) return std::nullopt;
    return (*activeChecked_)[place.entry];
}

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

Transaction::Transaction(Session& session, const Policy& policy, const Manifest& m,
                         std::string_view bytes, std::span<const std::uint8_t> signature,
                         Purpose purpose)
    : session_(session),
      policy_(policy),
      m_(m),
      bytes_(bytes),
      signature_(textOf(signature)),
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
    checkExisting(releases_, name_, m_, bytes_, signature_, "installed_manifest",
                  "installed_signature");
    return result(session_.rootPath(), m_, policy_, Result::Status::AlreadyCurrent);
}

void Transaction::begin() { stage_.emplace(session_.root(), stagePrefix, Code("stage_exists")); }

int launch(const Active& active) {
    require(active.entrypoint.identity() == active.entrypointChecked, "file_hash");
    return platform::runAndWait(active.entrypoint, active.directory, active.result.executable);
}

bool Transaction::intactOrphan() const {
    try {
        checkExisting(releases_, name_, m_, bytes_, signature_, "orphan_manifest",
                      "orphan_signature");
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
    for (const auto& [name, text] : {std::pair(manifestName, bytes_),
                                     std::pair(signatureName, signature_)}) {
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
