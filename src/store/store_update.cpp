/*
 * Works out, for each listed file, where its bytes come from, and then carries that plan through
 * to the commit. The plan lives in plans_, which runs parallel to m_.files(): planSources fills
 * it, and readOnlyActive, copyKept and accept change entries as sources fall away or downloads
 * complete. begin has to come first, because the later steps use the stage and the area it opens,
 * and planSources must precede bases and copyKept, which use local_. reads_ ties planning to
 * pruning: a release recorded there is passed to prune as one to spare.
 */
#include "store/store_update.hpp"
#include "verification/release.hpp"

#include "base/diagnostics.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace kelvaris::update::detail {

using platform::Directory;
using platform::File;

StoreUpdate::StoreUpdate(Session& session, const Policy& policy, const Manifest& m,
                         std::optional<Active> active, Transaction::Purpose purpose,
                         const Directory::Codes& codes, std::uint64_t now)
    : session_(session),
      policy_(policy),
      m_(m),
      codes_(codes),
      now_(now),
      active_(std::move(active)),
      transaction_(session, policy, m, purpose),
      plans_(m.files().size()) {}

// Runs after a successful commit too; the transaction has given up its stage by then, so discard
// answers true at once.
StoreUpdate::~StoreUpdate() {
    active_.reset();
    // What is left of the stage of a failed update is removed by the next
    // install's clean-up.
    if (!transaction_.discard())
        diagnose("the stage of a failed update could not be removed whole");
}

// The stage and the area are opened before the prune because the prune reads both names to spare
// them.
void StoreUpdate::begin() {
    transaction_.begin();
    area_.emplace(session_.root(), m_.digest(), codes_);
    prune(Prune::Leftovers);
}

void StoreUpdate::planSources(const std::function<void(const Entry&)>& taken) {
    using Link = Transaction::Link;
    using Place = LocalFiles::Place;
    const std::vector<Entry>& files = m_.files();
    local_.emplace(session_, policy_, now_, m_, active_ ? &*active_ : nullptr);
    for (std::size_t i = 0; i < files.size(); ++i) {
        const Entry& entry = files[i];
        Plan& plan = plans_[i];
        // The loop goes on only while links are refused, and it relies on refuse to change what
        // of(i) answers: the candidates are fetched again after each refusal, never kept across
        // it.
        Link linked = Link::Refused;
        // A file whose bytes are wrong (or gone) is refused, so that no
        // other entry tries it again.
        for (std::span<const Place> places = local_->of(i);
             !places.empty() && linked == Link::Refused; places = local_->of(i)) {
            const Place& from = places.front();
            linked = transaction_.link(entry,
                                       releaseDirectory(session_.root(), local_->release(from)),
                                       local_->path(from), local_->checked(from));
            // Nothing is hashed on this path; the bytes are proven when copyKept writes them.
            // Until then the source release has to survive a prune, hence the entry in reads_. A
            // linked file needs none, as the stage has its own name for it.
            if (linked == Link::Copy) {
                plan.source = Source::Copy;
                plan.from = from;
                reads_.push_back(local_->release(from));
            }
            if (linked == Link::Refused) local_->refuse(i);
        }
        if (linked == Link::Linked) {
            plan.source = Source::Linked;
            taken(entry);
        }
        // A planned copy leaves here without a call to taken, which it gets from copyKept once its
        // bytes have proven good.
        if (linked != Link::Refused) continue;
        const DownloadArea::Held held = area_->held(entry);
        if (held.kind == DownloadArea::Held::Finished) {
            plan.source = Source::Finished;
            plan.identity = held.identity;
            taken(entry);
            continue;
        }
        plan.source = Source::Download;
        plan.held = held.bytes;
    }
}

// The answer is parallel to contents. Kept releases are tried first, and finished downloads only
// fill the gaps.
std::vector<StoreUpdate::Opener> StoreUpdate::bases(const std::vector<Content>& contents) {
    using Place = LocalFiles::Place;
    std::vector<Opener> found(contents.size());
    local_->lookUp(contents);
    const std::string active = activeName();
    for (std::size_t b = 0; b < contents.size(); ++b) {
        for (const Place& place : local_->ofAlso(b)) {
            const std::string release = local_->release(place);
            if (activeOnly_ && release != active) continue;
            if (!sound(place, contents[b])) continue;
            const std::string path(local_->path(place));
            // Release and path are captured by value because both are locals of this loop. The
            // opener also holds this, so it must not outlive the update.
            found[b] = [this, release, path] {
                return openListed(releaseDirectory(session_.root(), release), path);
            };
            if (release != active) reads_.push_back(release);
            break;
        }
    }
    // The files this area finished hold contents too.
    std::map<Content, std::size_t> finished;
    // Where two finished entries have the same size and hash, emplace keeps the one listed first.
    for (std::size_t i = 0; i < plans_.size(); ++i)
        if (plans_[i].source == Source::Finished)
            finished.emplace(Content(m_.files()[i].size, m_.files()[i].sha256), i);
    for (std::size_t b = 0; b < contents.size(); ++b) {
        if (found[b]) continue;
        const auto at = finished.find(contents[b]);
        if (at == finished.end()) continue;
        const Entry& e = m_.files()[at->second];
        try {
            // A file that no longer has the identity noted when it was planned or accepted is not
            // offered as a base.
            if (area_->identity(e) != plans_[at->second].identity) continue;
        } catch (const Error&) {
            continue;
        }
        found[b] = [this, &e] { return openListed(area_->files(), e.path); };
    }
    return found;
}

bool StoreUpdate::sound(const LocalFiles::Place& place, const Content& content) {
    // The key is the place alone, so a second question about it gets the first verdict. Failures
    // to open or read are remembered as false as well.
    const auto key = std::pair(place.release, place.entry);
    if (const auto known = verdicts_.find(key); known != verdicts_.end()) return known->second;
    bool holds = false;
    try {
        File file = openListed(releaseDirectory(session_.root(), local_->release(place)),
                               local_->path(place));
        const std::optional<platform::FileIdentity> checked = local_->checked(place);
        if (checked && file.identity() == *checked) {
            holds = true;
        } else {
            const Hashed found = hashThrough(file, nullptr, content.first, "file_size");
            holds = found.size == content.first && found.sha256 == content.second;
        }
    } catch (const Error&) {
        diagnoseCurrentException("a base of a patch not used");
    }
    verdicts_.emplace(key, holds);
    return holds;
}

std::string StoreUpdate::activeName() const {
    const State& state = session_.state();
    return state.exists ? releaseName(state.release, state.digest) : std::string();
}

// Kept releases are pruned only when the first measurement falls short, and free space is then
// measured afresh.
bool StoreUpdate::makeRoom(std::uint64_t downloadBytes) {
    const Directory& root = session_.root();
    const auto fits = [&] { return roomNeeded(downloadBytes) <= root.freeBytes(); };
    if (fits()) return true;
    prune(Prune::Room);
    return fits();
}

bool StoreUpdate::readOnlyActive() {
    const std::string active = activeName();
    bool changed = false;
    for (Plan& plan : plans_) {
        if (plan.source != Source::Copy || local_->release(plan.from) == active) continue;
        plan.source = Source::Download;
        plan.held = 0;
        changed = true;
    }
    // This has to look at reads_ before it is cleared below: a base taken from another release
    // counts as a change even if no copy did. Once cleared, those releases are no longer spared by
    // a prune.
    changed = changed || std::any_of(reads_.begin(), reads_.end(),
                                     [&](const std::string& r) { return r != active; });
    activeOnly_ = true;
    reads_.clear();
    return changed;
}

// Linked and finished files add nothing, and downloads are counted by the caller. A 5000-byte copy
// counts as (5000 / 4096 + 1) * 4096 = 8192 bytes.
std::uint64_t StoreUpdate::roomNeeded(std::uint64_t downloadBytes) const {
    std::uint64_t needed =
        onDisk(m_.bytes().size()) + onDisk(m_.signature().size()) + 2 * blockBytes;
    for (std::size_t i = 0; i < plans_.size(); ++i)
        if (plans_[i].source == Source::Copy) needed += onDisk(m_.files()[i].size);
    return needed + downloadBytes + blockBytes * directoryCount();
}

// The directories the release's files sit in, each a new one in the stage.
std::uint64_t StoreUpdate::directoryCount() const {
    std::set<std::string_view> directories;
    for (const Entry& entry : m_.files()) {
        std::string_view path = entry.path;
        for (std::size_t slash; (slash = path.rfind('/')) != std::string_view::npos;) {
            path = path.substr(0, slash);
            // A directory already in the set had its parents inserted with it, so the climb can
            // stop. For a/b/c, a/b/d and a/e the set ends as {a/b, a}, and the release's own
            // directory makes three.
            if (!directories.insert(path).second) break;
        }
    }
    return directories.size() + 1;
}

void StoreUpdate::copyKept(const std::function<void(const Entry&)>& taken) {
    const std::vector<Entry>& files = m_.files();
    for (std::size_t i = 0; i < plans_.size(); ++i) {
        Plan& plan = plans_[i];
        if (plan.source != Source::Copy) continue;
        if (transaction_.take(files[i],
                              releaseDirectory(session_.root(), local_->release(plan.from)),
                              local_->path(plan.from))) {
            taken(files[i]);
        } else {
            // Sources can therefore still turn into downloads here, so the list of files to fetch
            // is final only after this call. Lack of disk space is not handled this way: take
            // throws it.
            plan.source = Source::Download;
            plan.held = 0;
        }
    }
}

bool StoreUpdate::accept(std::size_t entry, std::string_view sha256) {
    const Entry& e = m_.files()[entry];
    if (sha256 != e.sha256) {
        area_->remove(e);
        return false;
    }
    plans_[entry].source = Source::Finished;
    // adopt compares this identity again before moving the file, so a file replaced after its hash
    // was accepted fails the commit.
    plans_[entry].identity = area_->identity(e);
    return true;
}

Active StoreUpdate::commit(std::uint64_t now) {
    std::vector<Transaction::Proven> proven;
    for (std::size_t i = 0; i < plans_.size(); ++i)
        if (plans_[i].source == Source::Finished) proven.push_back({i, plans_[i].identity});
    // Linked and copied files are in the stage already; only finished downloads are moved in. The
    // area goes last, so an exception from either step before leaves it in place.
    transaction_.adopt(area_->files(), proven);
    Active installed = transaction_.commit(now);
    area_->remove(session_.root());
    return installed;
}

// Never this run's own stage and download area, nor a release it still
// reads from.
void StoreUpdate::prune(Prune reach) {
    PruneScope scope;
    scope.reach = reach;
    scope.keep = {transaction_.stageName(), area_->name()};
    scope.releases.assign(reads_.begin(), reads_.end());
    scope.areas = {downloadAreaPrefix};
    // The qualifier is needed: inside the class, the member prune hides the free function.
    detail::prune(session_, scope);
}

// Opens a session of its own and names nothing to keep, so it is not for use during an update. Any
// exception ends as a diagnostic, since none may leave a noexcept function.
void tidy(const fs::path& privateRoot, const Directory::Codes& codes) noexcept {
    try {
        const Session session(privateRoot, Missing::Fail, codes);
        PruneScope scope;
        scope.areas = {downloadAreaPrefix};
        prune(session, scope);
    } catch (...) {
        diagnoseCurrentException("tidying the store");
    }
}

}  // namespace kelvaris::update::detail
