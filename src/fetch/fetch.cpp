// Fetch and install: one update of a store from the release server, as a
// short sequence of named steps (class Update).
#include "base/diagnostics.hpp"
#include "fetch/download_area.hpp"
#include "fetch/http.hpp"
#include "fetch/revalidation.hpp"
#include "fetch/stage.hpp"
#include "fetch/transfers.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "store/transaction.hpp"
#include "verification/release.hpp"

namespace kelvaris::update {
namespace {

using namespace fetch;
using platform::Directory;
using platform::File;
using platform::Kind;

constexpr std::size_t signatureBytes = 64;
using Place = detail::LocalFiles::Place;

// The manifest and the signature as one answer of the release server.
struct Offer {
    std::string bytes;
    std::vector<std::uint8_t> signature;
    // The signature came from the fixed name "release.signature", which an
    // edge may hold from another release than the manifest.
    bool fixedSignature = false;
    // What the server said identifies the manifest it sent.
    Validators validators;
    // The server answered that the manifest the store holds is current: the
    // bytes and signature are the store's own.
    bool unchanged = false;
};

// What a metadata request does with a resource the server does not have.
enum class IfMissing { Fail, None };

struct Verified {
    Offer offer;
    Manifest manifest;
};

// What a new file costs its file system beyond its bytes: its last block,
// rounded up, and its entry.
constexpr std::uint64_t blockBytes = 4096;
std::uint64_t onDisk(std::uint64_t bytes) { return (bytes / blockBytes + 1) * blockBytes; }

// Removes what no install needs once the store lock is free again; a store
// another process holds, or one that cannot be opened, is left for later.
void tidy(const std::filesystem::path& privateRoot) noexcept {
    try {
        const detail::Session session(privateRoot, Missing::Fail, fetchCodes);
        detail::PruneScope scope;
        scope.areas = {DownloadArea::prefix};
        detail::prune(session, scope);
    } catch (...) {
        detail::diagnoseCurrentException("tidying the store");
    }
}

// One update of a store from the release server. The manifest and signature
// come first and are verified before anything else is trusted; then, under
// one hold of the store lock, every listed file comes from the cheapest
// source that proves right: a second name of a file a kept release holds, a
// finished download of an earlier fetch of the same manifest, a copy of a
// kept file where no link can be made, or the release server. Every byte
// that moves is hashed once, as it is written; nothing is downloaded before
// the room for all of it is there.
class Update {
public:
    Update(const std::filesystem::path& privateRoot, const Policy& policy,
           const HttpSource& source, const FetchControls& controls)
        : installer_(privateRoot, policy),
          privateRoot_(privateRoot),
          policy_(policy),
          source_(source),
          controls_(controls) {}

    // An update that ends without its commit removes its stage, after the
    // hold of the active release: the stage may name the active release's
    // files, and its held entrypoint (open without delete sharing on
    // Windows) would keep any name of that file from being removed. Said
    // here, so that the order of the members does not matter.
    ~Update() {
        active_.reset();
        // What is left of the stage of a failed update is removed by the
        // next install's clean-up.
        if (transaction_ && !transaction_->discard())
            detail::diagnose("the stage of a failed update could not be removed whole");
    }
    Update(const Update&) = delete;
    Update& operator=(const Update&) = delete;

    detail::Active run() {
        // The root and the policy are judged before anything else,
        // cancellation included; a root that exists but cannot hold a store
        // is refused before anything is downloaded for it.
        checkCancelled(controls_);
        if (platform::probe(privateRoot_) != Kind::Missing)
            Directory::named(privateRoot_, Missing::Fail, fetchCodes);
        const CurlGlobal global;
        base_ = baseUrl(source_);
        Connections connections;
        connections_ = &connections;
        notify(controls_, progress_);

        fetchMetadata();
        lockStore();
        if (std::optional<detail::Active> current = compareActive()) {
            remember();
            return std::move(*current);
        }
        beginInstall();
        planSources();
        planRoutes();
        makeRoom();
        copyLocal();
        downloadRest();
        detail::Active installed = install();
        remember();
        return installed;
    }

private:
    // The manifest and the signature, verified. A mismatched pair of fixed
    // names is what an edge that refreshed one and not yet the other serves:
    // then they are asked once more past every cache, and only when that
    // answer fails too does the fetch fail, with the first answer's code. A
    // signature found by the manifest's digest cannot be mismatched, so its
    // failure is final.
    //
    // When the store holds the active release's manifest with the validators
    // the server gave for it, the server is asked only whether it changed. A
    // 304 brings back the store's own manifest and signature, which are
    // verified as any answer (expiry included); should they fail, the
    // manifest is asked for whole.
    void fetchMetadata() {
        const std::optional<HeldManifest> held = heldManifest(privateRoot_, manifestUrl());
        Offer offer = ask("", held ? &*held : nullptr);
        if (offer.unchanged) {
            try {
                Manifest manifest = verify(offer);
                adopt(std::move(manifest), std::move(offer));
                return;
            } catch (const Error&) {
                offer = ask("", nullptr);
            }
        }
        std::optional<Manifest> manifest;
        try {
            manifest.emplace(verify(offer));
        } catch (const Error& error) {
            if (!offer.fixedSignature || !detail::hasCode(error, "bad_signature")) throw;
            std::optional<Verified> fresh = askPast();
            if (!fresh) throw;
            offer = std::move(fresh->offer);
            manifest.emplace(std::move(fresh->manifest));
        }
        adopt(std::move(*manifest), std::move(offer));
    }

    // The manifest and its signature as the server answers them: the
    // manifest under its fixed name (with query appended), then the
    // signature stored under the manifest's digest, which is written once
    // and never changed; a server without it (404) is asked for the fixed
    // name instead. With `held`, the manifest is asked for only if it is no
    // longer the one held; a 304 answers the held manifest and signature.
    Offer ask(const std::string& query, const HeldManifest* held = nullptr) {
        Offer offer;
        Sink sink = metadataSink(offer.bytes, maxManifestBytes);
        sink.validators = &offer.validators;
        if (held) sink.ifChanged = &held->validators;
        fetchInto(manifestUrl() + query, sink, IfMissing::Fail);
        // Held for the whole update: at its own size, not at the capacity it
        // grew to.
        offer.bytes.shrink_to_fit();
        if (sink.unchanged) {
            offer.bytes = held->bytes;
            offer.signature = held->signature;
            offer.validators = held->validators;
            offer.unchanged = true;
            return offer;
        }
        std::optional<std::string> signature =
            get(base_ + "signatures/" + sha256(offer.bytes), signatureBytes, IfMissing::None);
        if (!signature) {
            offer.fixedSignature = true;
            signature = get(base_ + "release.signature" + query, signatureBytes, IfMissing::Fail);
        }
        require(signature->size() == signatureBytes, "signature_length");
        offer.signature.assign(signature->begin(), signature->end());
        return offer;
    }

    // The body of a metadata resource of at most limit bytes. With
    // IfMissing::None a resource the server does not have (404) is none.
    std::optional<std::string> get(const std::string& url, std::size_t limit, IfMissing missing) {
        std::string body;
        Sink sink = metadataSink(body, limit);
        if (!fetchInto(url, sink, missing)) return std::nullopt;
        return body;
    }

    static Sink metadataSink(std::string& body, std::size_t limit) {
        Sink sink;
        sink.length = Sink::Length::AtMost;
        sink.limit = limit;
        sink.memory = &body;
        return sink;
    }

    // False for a resource the server does not have (404) when that is
    // allowed.
    bool fetchInto(const std::string& url, Sink& sink, IfMissing missing) {
        sink.mayBeMissing = missing == IfMissing::None;
        try {
            download(*connections_, url, source_, sink, controls_, progress_);
        } catch (const Cancelled&) {
            throw;
        } catch (const Error& error) {
            if (missing == IfMissing::None && sink.refused == 404 &&
                detail::hasCode(error, "http_status"))
                return false;
            throw;
        }
        return true;
    }

    std::string manifestUrl() const { return base_ + "release.manifest"; }

    // What the server said identifies the active release's manifest, kept
    // for the next fetch. An answer the store already held keeps the record
    // it came from.
    void remember() {
        if (!validators_) return;
        rememberValidators(session_->root(), manifestUrl(), manifest_->digest(), *validators_);
    }

    Manifest verify(const Offer& offer) {
        progress_.phase = FetchPhase::VerifyingMetadata;
        notify(controls_, progress_);
        checkCancelled(controls_);
        return verifyManifest(offer.bytes, offer.signature, policy_, now());
    }

    // The manifest and signature once more with a query that no cache
    // holds, verified; none when they cannot be had or do not verify.
    // Cancellation still ends the fetch.
    std::optional<Verified> askPast() {
        try {
            progress_.phase = FetchPhase::Metadata;
            notify(controls_, progress_);
            std::string query = "?";
            query += platform::randomHex(16);
            Offer offer = ask(query);
            Manifest manifest = verify(offer);
            return Verified{std::move(offer), std::move(manifest)};
        } catch (const Cancelled&) {
            throw;
        } catch (const Error&) {
            return std::nullopt;
        }
    }

    // The verified answer becomes the release this update is about.
    void adopt(Manifest manifest, Offer offer) {
        bytes_ = std::move(offer.bytes);
        signature_ = std::move(offer.signature);
        validators_.reset();
        if (!offer.unchanged) validators_ = std::move(offer.validators);
        manifest_.emplace(std::move(manifest));
        progress_.release = manifest_->release();
        progress_.totalFiles = manifest_->files().size();
        progress_.totalBytes = 0;
        for (const Entry& entry : manifest_->files()) progress_.totalBytes += entry.size;
        progress_.phase = FetchPhase::VerifyingActive;
        notify(controls_, progress_);
        checkCancelled(controls_);
    }

    // One hold of the store lock from here to the end: what is read back,
    // staged and committed cannot change under this process. A damaged
    // state file is healed here when the caller asks for it, only once the
    // server's release has verified: offline, the store stays as it is.
    void lockStore() {
        if (controls_.damagedState == DamagedState::Heal)
            session_.emplace(privateRoot_, Missing::Create, fetchCodes,
                             detail::Healing{policy_, now()});
        else
            session_.emplace(privateRoot_, Missing::Create, fetchCodes);
    }

    // The active release read back and compared with the server's: answers
    // it when it is the server's already. A damaged active release is
    // replaced by a fresh copy when the server offers it again, and does not
    // stop a higher one; any other offer leaves the failure as it is.
    std::optional<detail::Active> compareActive() {
        const detail::State& state = session_->state();
        if (!state.exists) return std::nullopt;
        detail::checkActive(*session_, policy_, now());
        // A release below the active one is what an edge still holding an
        // earlier manifest serves: the server is asked once more past every
        // cache, and its answer is taken only when it is no downgrade and no
        // second manifest of the active release. Otherwise the first answer
        // is judged below, as it would have been.
        using detail::Standing;
        if (detail::standing(state, *manifest_) == Standing::Lower) {
            std::optional<Verified> fresh = askPast();
            if (fresh) {
                const Standing again = detail::standing(state, fresh->manifest);
                if (again == Standing::Later || again == Standing::Active)
                    adopt(std::move(fresh->manifest), std::move(fresh->offer));
            }
        }
        const Standing offered = detail::standing(state, *manifest_);
        std::optional<Error> damage;
        try {
            active_.emplace(detail::readBack(*session_, policy_, now()));
        } catch (const Error& error) {
            damage = error;
        }
        checkCancelled(controls_);
        if (damage) {
            if (offered == Standing::Active)
                purpose_ = detail::Transaction::Purpose::Repair;
            else if (offered != Standing::Later)
                throw *damage;
            return std::nullopt;
        }
        // The read-back found the release the state names.
        detail::requireInstallable(offered);
        if (offered == Standing::Later) return std::nullopt;
        progress_.phase = FetchPhase::Complete;
        progress_.cancellable = false;
        notify(controls_, progress_);
        checkCancelled(controls_);
        return std::move(active_);
    }

    // The stage and the download area; leftovers of runs that are gone (other
    // download areas, stages, state files) are removed first.
    void beginInstall() {
        checkCancelled(controls_);
        transaction_.emplace(*session_, policy_, *manifest_, bytes_, signature_, purpose_);
        transaction_->begin();
        area_.emplace(session_->root(), manifest_->digest());
        prune(detail::Prune::Leftovers);
        progress_.phase = FetchPhase::Downloading;
        notify(controls_, progress_);
    }

    // Every listed file the store holds is linked into the stage now (that
    // costs no room); what cannot be linked is left for a copy, and the rest
    // for a download, continuing a part an earlier run left.
    void planSources() {
        using Link = detail::Transaction::Link;
        const std::vector<Entry>& files = manifest_->files();
        local_.emplace(*session_, policy_, now(), *manifest_, active_ ? &*active_ : nullptr);
        for (std::size_t i = 0; i < files.size(); ++i) {
            const Entry& entry = files[i];
            Link linked = Link::Refused;
            // A file whose bytes are wrong (or gone) is refused, so that no
            // other entry tries it again.
            for (std::span<const Place> places = local_->of(i);
                 !places.empty() && linked == Link::Refused; places = local_->of(i)) {
                const Place& from = places.front();
                linked = transaction_->link(entry, releaseDirectory(local_->release(from)),
                                            local_->path(from), local_->checked(from));
                if (linked == Link::Copy) copies_.emplace_back(i, from);
                if (linked == Link::Refused) local_->refuse(i);
            }
            if (linked == Link::Linked) taken(entry);
            if (linked != Link::Refused) continue;
            const DownloadArea::Held held = area_->held(entry);
            if (held.kind == DownloadArea::Held::Finished) {
                fromArea_.push_back({i, held.identity});
                taken(entry);
                continue;
            }
            downloads_.emplace_back().entry = &entry;
            partBytes_.push_back(held.bytes);
        }
    }

    // How each file to download travels: a patch against a file the store
    // holds, a compressed form, or the raw file, cheapest first by what is
    // still to move; the raw file always comes last. The hint file says
    // which forms exist; none (404, or any failure) leaves the raw files.
    void planRoutes() {
        for (std::size_t k = 0; k < downloads_.size(); ++k) {
            downloads_[k].routes.push_back(rawRoute(*downloads_[k].entry));
            rawHeld_.push_back(partBytes_[k]);
        }
        if (downloads_.empty()) return;
        const Hints hints = askHints();
        if (hints.files.empty()) {
            area_->keepForms({});
            return;
        }
        // The bases the hints name for the files to download, looked up in
        // the kept releases; the files this area finished count too.
        using Content = detail::LocalFiles::Content;
        std::vector<Content> bases;
        for (const Download& d : downloads_)
            if (const auto found = hints.files.find(indexOf(d)); found != hints.files.end())
                for (const Hints::Patch& patch : found->second.patches)
                    bases.emplace_back(patch.baseSize, patch.base);
        std::optional<detail::LocalFiles> local;
        if (!bases.empty())
            local.emplace(*session_, policy_, now(), *manifest_, active_ ? &*active_ : nullptr,
                          bases);
        // Each base with the kept release that holds it (none for a file of
        // the download area).
        struct Base {
            std::string release;
            std::function<File()> open;
        };
        std::map<Content, Base> held;
        for (std::size_t b = 0; local && b < bases.size(); ++b) {
            const std::span<const Place> places = local->ofAlso(b);
            if (places.empty()) continue;
            const std::string release = local->release(places.front());
            const std::string path(local->path(places.front()));
            held.emplace(bases[b], Base{release, [this, release, path] {
                                            return detail::openListed(releaseDirectory(release),
                                                                      path);
                                        }});
        }
        for (const auto& [i, identity] : fromArea_) {
            const Entry& e = manifest_->files()[i];
            held.emplace(Content(e.size, e.sha256), Base{{}, [this, &e] {
                             return detail::openListed(area_->files(), e.path);
                         }});
        }

        std::set<std::string> forms;  // the forms in use, each by one download
        for (std::size_t k = 0; k < downloads_.size(); ++k) {
            Download& d = downloads_[k];
            const auto found = hints.files.find(indexOf(d));
            if (found == hints.files.end()) continue;
            const Hints::Forms& offered = found->second;
            std::vector<Route> routes;
            std::string_view baseRelease;
            const Hints::Patch* best = nullptr;
            for (const Hints::Patch& patch : offered.patches)
                if (held.contains({patch.baseSize, patch.base}) &&
                    (!best || patch.size < best->size))
                    best = &patch;
            if (best) {
                const std::string name = formName(d.entry->sha256, best->base);
                const Base& base = held.at({best->baseSize, best->base});
                routes.push_back({Route::Kind::Patch,
                                  base_ + std::string(patchesFolder) + name, best->size, name,
                                  base.open});
                baseRelease = base.release;
            }
            if (offered.compressed > 0) {
                const std::string name = formName(d.entry->sha256);
                routes.push_back({Route::Kind::Compressed,
                                  base_ + std::string(compressedFolder) + name,
                                  offered.compressed, name, {}});
            }
            // Only what costs less than the rest of the raw file, and a form
            // only once: two entries with the same bytes share its name.
            const std::uint64_t rawCost = d.entry->size - rawHeld_[k];
            const auto cost = [&](const Route& r) { return r.size - area_->heldForm(r); };
            std::erase_if(routes, [&](const Route& r) {
                return cost(r) >= rawCost || forms.contains(r.form);
            });
            std::stable_sort(routes.begin(), routes.end(),
                             [&](const Route& a, const Route& b) { return cost(a) < cost(b); });
            if (routes.empty()) continue;
            for (const Route& r : routes) {
                forms.insert(r.form);
                if (r.kind == Route::Kind::Patch && !baseRelease.empty())
                    patchedFrom_.emplace_back(k, baseRelease);
            }
            partBytes_[k] = area_->heldForm(routes.front());
            routes.push_back(std::move(d.routes.back()));
            d.routes = std::move(routes);
        }
        area_->keepForms(forms);
    }

    // The hints of the server's release, or none: a hint file is optional
    // and unchecked, so no failure to get one stops the fetch, save
    // cancellation.
    Hints askHints() {
        try {
            const std::optional<std::string> text =
                get(base_ + std::string(hintsFolder) + manifest_->digest(), maxHintBytes,
                    IfMissing::None);
            return text ? parseHints(*text) : Hints{};
        } catch (const Cancelled&) {
            throw;
        } catch (const Error&) {
            detail::diagnoseCurrentException("hint file not used");
            return {};
        }
    }

    // Everything still to be written is counted before the first byte of it.
    // Short of room, what the next install would remove goes first, but for
    // the kept releases this update reads from; still short, what those
    // would give comes from the server instead, and they go too. Only then
    // is the update short of room.
    void makeRoom() {
        const Directory& root = session_->root();
        const auto fits = [&] { return roomNeeded() <= root.freeBytes(); };
        if (fits()) return;
        prune(detail::Prune::Room);
        if (fits()) return;
        if (downloadInsteadOfKept()) prune(detail::Prune::Room);
        require(fits(), "disk_space");
    }

    // The copies, the downloads (less the parts held) and the metadata.
    std::uint64_t roomNeeded() const {
        std::uint64_t needed = onDisk(bytes_.size()) + onDisk(signatureBytes) + 2 * blockBytes;
        for (const auto& [i, from] : copies_) needed += onDisk(manifest_->files()[i].size);
        // A form's part and its result both take room until the result is
        // done.
        std::uint64_t held = 0;
        for (std::size_t k = 0; k < downloads_.size(); ++k) {
            const Download& d = downloads_[k];
            needed += onDisk(d.entry->size);
            if (d.routes.front().kind != Route::Kind::Raw) needed += onDisk(d.routes.front().size);
            held += partBytes_[k];
        }
        needed -= std::min(needed, held);
        return needed + blockBytes * directoryCount();
    }

    // Every file that was to be copied from a kept release, or patched
    // against one, comes from the server instead (its next route), so that
    // this update reads no kept release any more. The active release is
    // never pruned: what it gives stays. True when anything changed.
    bool downloadInsteadOfKept() {
        const detail::State& state = session_->state();
        const std::string active = state.exists ? detail::releaseName(state.release, state.digest)
                                                : std::string();
        const std::size_t before = copies_.size() + patchedFrom_.size();
        std::erase_if(copies_, [&](const std::pair<std::size_t, Place>& copy) {
            if (local_->release(copy.second) == active) return false;
            Download& d = downloads_.emplace_back();
            d.entry = &manifest_->files()[copy.first];
            d.routes.push_back(rawRoute(*d.entry));
            partBytes_.push_back(0);
            rawHeld_.push_back(0);
            return true;
        });
        std::erase_if(patchedFrom_, [&](const std::pair<std::size_t, std::string>& patched) {
            if (patched.second == active) return false;
            const std::size_t k = patched.first;
            std::vector<Route>& routes = downloads_[k].routes;
            std::erase_if(routes, [](const Route& r) { return r.kind == Route::Kind::Patch; });
            const Route& next = routes.front();
            partBytes_[k] = next.kind == Route::Kind::Raw ? rawHeld_[k] : area_->heldForm(next);
            return true;
        });
        return copies_.size() + patchedFrom_.size() != before;
    }

    // Files of kept releases that could not be linked, copied (or cloned)
    // and hashed as they are written; one whose bytes are wrong is
    // downloaded instead.
    void copyLocal() {
        const std::vector<Entry>& files = manifest_->files();
        for (const auto& [i, from] : copies_) {
            if (transaction_->take(files[i], releaseDirectory(local_->release(from)),
                                   local_->path(from))) {
                taken(files[i]);
            } else {
                Download& d = downloads_.emplace_back();
                d.entry = &files[i];
                d.routes.push_back(rawRoute(files[i]));
            }
        }
    }

    // The digest in every file URL ties each file to the manifest that lists
    // it. Several files travel at a time over reused connections; each is
    // hashed as it arrives and checked when complete.
    void downloadRest() {
        const std::string rawBase = base_ + "releases/" + detail::releaseName(*manifest_) + "/";
        downloadFiles(
            *connections_, downloads_.size(),
            [&](std::size_t k) { return resource(downloads_[k], rawBase); }, source_,
            area_->staging(downloads_, rawBase), controls_, progress_);
        for (const Download& d : downloads_) fromArea_.push_back({indexOf(d), d.identity});
    }

    // Past the last poll nothing interrupts the install. The release is
    // verified as it was written, under this lock; the state file read again
    // must name it.
    detail::Active install() {
        progress_.phase = FetchPhase::Installing;
        progress_.cancellable = false;
        notify(controls_, progress_);
        checkCancelled(controls_);

        // A refusal leaves every file in the download area for the next run.
        transaction_->adopt(area_->files(), fromArea_);
        detail::Active installed = transaction_->commit(now());
        const Directory& root = session_->root();
        area_->remove(root);
        progress_.phase = FetchPhase::VerifyingInstalled;
        notify(controls_, progress_);

        const detail::State state = detail::loadState(root);
        require(state.exists && state.release == installed.result.release &&
                 state.digest == installed.result.manifestDigest,
             "http_active_changed");
        progress_.phase = FetchPhase::Complete;
        notify(controls_, progress_);
        return installed;
    }

    // Never this run's own stage and download area, nor a release it still
    // reads from.
    void prune(detail::Prune reach) {
        detail::PruneScope scope;
        scope.reach = reach;
        scope.keep = {transaction_->stageName(), area_->name()};
        scope.releases = readFrom();
        scope.areas = {DownloadArea::prefix};
        detail::prune(*session_, scope);
    }

    // The kept releases the planned sources still read: those the copies
    // come from and those that hold the bases of patches. (The active
    // release is never pruned; what was linked needs its release no more.)
    std::vector<std::string_view> readFrom() const {
        std::vector<std::string_view> names;
        for (const auto& [k, release] : patchedFrom_) names.push_back(release);
        for (const auto& [i, from] : copies_) names.push_back(local_->release(from));
        return names;
    }

    // The download's place in the manifest.
    std::size_t indexOf(const Download& d) const {
        return static_cast<std::size_t>(d.entry - manifest_->files().data());
    }

    // The raw file on the server, below the release's directory there: the
    // digest in its URL ties it to the manifest that lists it.
    static Route rawRoute(const Entry& entry) { return {Route::Kind::Raw, {}, entry.size, {}, {}}; }

    Directory releaseDirectory(const std::string& name) const {
        return detail::releaseDirectory(session_->root(), name);
    }

    // The directories the release's files sit in, each a new one in the stage.
    std::uint64_t directoryCount() const {
        std::set<std::string_view> directories;
        for (const Entry& entry : manifest_->files()) {
            std::string_view path = entry.path;
            for (std::size_t slash; (slash = path.rfind('/')) != std::string_view::npos;) {
                path = path.substr(0, slash);
                if (!directories.insert(path).second) break;
            }
        }
        return directories.size() + 1;
    }

    void taken(const Entry& entry) {
        progress_.receivedBytes += entry.size;
        progress_.takenBytes += entry.size;
        ++progress_.completedFiles;
        notify(controls_, progress_);
        checkCancelled(controls_);
    }

    const Installer installer_;
    const std::filesystem::path& privateRoot_;
    const Policy& policy_;
    const HttpSource& source_;
    const FetchControls& controls_;
    std::string base_;
    Connections* connections_ = nullptr;
    FetchProgress progress_;

    std::string bytes_;
    std::vector<std::uint8_t> signature_;
    // The validators of the manifest adopted, when the server sent it.
    std::optional<Validators> validators_;
    std::optional<Manifest> manifest_;

    std::optional<detail::Session> session_;
    std::optional<detail::Active> active_;
    detail::Transaction::Purpose purpose_ = detail::Transaction::Purpose::Install;
    std::optional<detail::Transaction> transaction_;
    std::optional<DownloadArea> area_;

    // Where the store holds listed files, and those of them to copy.
    std::optional<detail::LocalFiles> local_;
    std::vector<std::pair<std::size_t, Place>> copies_;
    // The downloads planned as patches against a file of a kept release,
    // with that release.
    std::vector<std::pair<std::size_t, std::string>> patchedFrom_;
    std::vector<Download> downloads_;
    // For each download: the bytes held of its first route, and of its raw
    // file, from an earlier run.
    std::vector<std::uint64_t> partBytes_;
    std::vector<std::uint64_t> rawHeld_;
    // Files of the download area to adopt, with their identities when their
    // bytes were proven.
    std::vector<detail::Transaction::Proven> fromArea_;
};

}  // namespace

// Runs one call of the public interface with the caller's diagnostics open:
// what escapes it without a code of its own is described to the hook first.
template <class Call>
auto diagnosed(const FetchControls& controls, const Call& call) {
    const detail::Diagnostics diagnostics(controls.onDiagnostic);
    try {
        return call();
    } catch (const Error&) {
        throw;
    } catch (...) {
        detail::diagnoseCurrentException("fetch");
        throw;
    }
}

Result fetchAndInstall(const std::filesystem::path& privateRoot, const Policy& policy,
                       const HttpSource& source, const FetchControls& controls) {
    return diagnosed(controls, [&] {
        const Result result = Update(privateRoot, policy, source, controls).run().result;
        tidy(privateRoot);
        return result;
    });
}

Result fetchAndInstall(const std::filesystem::path& privateRoot, const Policy& policy,
                       const HttpSource& source) {
    return fetchAndInstall(privateRoot, policy, source, FetchControls{});
}

int fetchAndLaunch(const std::filesystem::path& privateRoot, const Policy& policy,
                   const HttpSource& source, const FetchControls& controls,
                   const std::function<void(const Result&)>& verified) {
    return diagnosed(controls, [&] {
        int exit = 0;
        {
            // The release stays held while its client runs, so no prune
            // removes it; what is no longer needed is removed once the client
            // is done.
            const detail::Active active = Update(privateRoot, policy, source, controls).run();
            verified(active.result);
            exit = detail::launch(active);
        }
        tidy(privateRoot);
        return exit;
    });
}

}  // namespace kelvaris::update
