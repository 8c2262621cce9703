// Fetch and install: one update of a store from the release server, as a
// short sequence of named steps (class Update).
#include "base/diagnostics.hpp"
#include "fetch/http.hpp"
#include "fetch/mirrors.hpp"
#include "fetch/receiving.hpp"
#include "fetch/revalidation.hpp"
#include "fetch/roots.hpp"
#include "fetch/stage.hpp"
#include "fetch/transfers.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "store/store.hpp"
#include "verification/manifest.hpp"
#include "verification/release.hpp"

namespace kelvaris::update {
namespace {

using namespace fetch;
using platform::Directory;
using platform::File;
using platform::Kind;

constexpr std::size_t signatureBytes = 64;
using detail::StoreUpdate;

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
// Several object stores answer 403 for a key they do not hold: where a
// missing resource has a fallback, that is as good as a 404.
enum class IfMissing { Fail, None, NoneOrForbidden };

struct Verified {
    Offer offer;
    Manifest manifest;
};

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
          given_(policy),
          policy_(policy),
          releases_(policy),
          source_(source),
          controls_(controls) {}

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
        mirrors_.emplace(source_);
        base_ = mirrors_->base(0);
        Connections connections;
        connections_ = &connections;
        notify(controls_, progress_);

        fetchMetadata();
        lockStore();
        if (std::optional<detail::Active> current = compareActive()) {
            remember();
            return served(std::move(*current));
        }
        beginInstall();
        planSources();
        planRoutes();
        makeRoom();
        copyLocal();
        downloadRest();
        detail::Active installed = install();
        remember();
        return served(std::move(installed));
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
    //
    // Each mirror is asked in turn until one serves an answer that
    // verifies; the fetch fails only when none does, with the most telling
    // of their failures.
    //
    // A fetch that got nothing that reads as a manifest (from any mirror)
    // ends with ManifestUnavailable, its code the most telling failure's: no
    // server could be reached, or what answered is no release server.
    void fetchMetadata() {
        for (;;) {
            try {
                fetchMetadataHere();
                mirrors_->choose(mirror_);
                return;
            } catch (const Cancelled&) {
                throw;
            } catch (const Error& error) {
                if (mirrors_->size() == 1) throw;
                refusals_.add(mirror_, error);
                if (nextMirror()) continue;
                if (!manifestRead_) throw ManifestUnavailable(refusals_.kept());
                refusals_.raise();
            }
        }
    }

    // The next mirror is asked from here on; false when none is left.
    bool nextMirror() {
        if (mirror_ + 1 >= mirrors_->size()) return false;
        base_ = mirrors_->base(++mirror_);
        return true;
    }

    // The receipt names the mirror that served the release when it was not
    // the first.
    detail::Active served(detail::Active active) const {
        if (mirror_ > 0) active.result.mirror = base_;
        return active;
    }

    // The trust roots come from the mirror the manifest comes from; a
    // mirror whose chain cannot be followed is passed over as one whose
    // manifest fails. Every root is verified against the one before, so
    // one that another mirror gave stays trusted.
    void fetchMetadataHere() {
        const Trust trust = followRoots(privateRoot_, given_, base_, *connections_, source_,
                                        controls_, progress_, now());
        releases_ = trust.releases;
        policy_ = trust.stored;
        const std::optional<HeldManifest> held = heldManifest(privateRoot_, manifestUrl());
        try {
            askAndVerify(held);
        } catch (const Cancelled&) {
            throw;
        } catch (const Error& error) {
            if (!manifestRead_) throw ManifestUnavailable(error);
            throw;
        }
    }

    void askAndVerify(const std::optional<HeldManifest>& held) {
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
        manifestRead_ = manifestRead_ || sink.unchanged || readsAsManifest(offer.bytes);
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
        std::optional<std::string> signature = get(base_ + "signatures/" + sha256(offer.bytes),
                                                   signatureBytes, IfMissing::NoneOrForbidden);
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
        sink.mayBeMissing = missing != IfMissing::Fail;
        try {
            download(*connections_, url, source_, sink, controls_, progress_);
        } catch (const Cancelled&) {
            throw;
        } catch (const Error& error) {
            const bool absent =
                sink.refused == 404 ||
                (missing == IfMissing::NoneOrForbidden && sink.refused == 403);
            if (missing != IfMissing::Fail && absent && detail::hasCode(error, "http_status"))
                return false;
            throw;
        }
        return true;
    }

    std::string manifestUrl() const { return base_ + "release.manifest"; }

    // Bytes that begin as every manifest does; anything else (a captive
    // portal's page, an error page served as 200) is no manifest at all.
    static bool readsAsManifest(std::string_view bytes) {
        return bytes.starts_with(detail::manifestMagic) &&
               bytes.substr(detail::manifestMagic.size()).starts_with("\n");
    }

    // What the server said identifies the active release's manifest, kept
    // for the next fetch. An answer the store already held keeps the record
    // it came from.
    void remember() {
        if (!validators_) return;
        rememberValidators(session_->root(), manifestUrl(), manifest_->digest(), *validators_);
    }

    // The manifest keeps the offer's bytes: they leave the offer.
    Manifest verify(Offer& offer) {
        progress_.phase = FetchPhase::VerifyingMetadata;
        notify(controls_, progress_);
        checkCancelled(controls_);
        return detail::verifyTaken(std::move(offer.bytes), offer.signature, releases_, now());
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
        validators_.reset();
        if (!offer.unchanged) validators_ = std::move(offer.validators);
        manifest_.emplace(std::move(manifest));
        progress_.release = manifest_->release();
        progress_.totalFiles = manifest_->files().size();
        progress_.totalBytes = 0;
        for (const Entry& entry : manifest_->files()) progress_.totalBytes += entry.size;
        progress_.mirror = mirror_;
        progress_.phase = FetchPhase::VerifyingActive;
        notify(controls_, progress_);
        checkCancelled(controls_);
    }

    // What an adopted answer is, kept while other mirrors are asked.
    struct Adopted {
        std::optional<Validators> validators;
        std::optional<Manifest> manifest;
        std::size_t mirror = 0;
    };
    Adopted adopted() {
        return {std::move(validators_), std::move(manifest_), mirror_};
    }
    void restore(Adopted answer) {
        validators_ = std::move(answer.validators);
        manifest_ = std::move(answer.manifest);
        mirror_ = answer.mirror;
        base_ = mirrors_->base(mirror_);
        mirrors_->choose(mirror_);
        progress_.mirror = mirror_;
        progress_.release = manifest_->release();
        progress_.totalFiles = manifest_->files().size();
        progress_.totalBytes = 0;
        for (const Entry& entry : manifest_->files()) progress_.totalBytes += entry.size;
    }

    // A release below the active one is what an edge still holding an
    // earlier manifest serves: the server is asked once more past every
    // cache, and its answer is taken only when it is no downgrade and no
    // second manifest of the active release.
    void freshen(const detail::State& state) {
        using detail::Standing;
        if (detail::standing(state, *manifest_) != Standing::Lower) return;
        std::optional<Verified> fresh = askPast();
        if (!fresh) return;
        const Standing again = detail::standing(state, fresh->manifest);
        if (again == Standing::Later || again == Standing::Active)
            adopt(std::move(fresh->manifest), std::move(fresh->offer));
    }

    // A mirror still below the active release after that is stale: the
    // mirrors after it are asked in turn, and the first whose answer
    // verifies and is not lower is taken. When none is, the first lower
    // answer is judged as it would have been, unless another mirror's
    // failure tells more than a downgrade.
    void passStale(const detail::State& state) {
        using detail::Standing;
        if (mirrors_->size() == 1 || detail::standing(state, *manifest_) != Standing::Lower)
            return;
        const Error stale("downgrade");
        refusals_.add(mirror_, stale);
        Adopted first = adopted();
        while (nextMirror()) {
            try {
                fetchMetadataHere();
            } catch (const Cancelled&) {
                throw;
            } catch (const Error& error) {
                refusals_.add(mirror_, error);
                continue;
            }
            freshen(state);
            if (detail::standing(state, *manifest_) != Standing::Lower) {
                mirrors_->choose(mirror_);
                return;
            }
            refusals_.add(mirror_, stale);
        }
        if (refusals_.most() != Telling::Stale) refusals_.raise();
        restore(std::move(first));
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

    // The active release read back and judged by the store against the
    // server's: answers it when it is the server's already.
    std::optional<detail::Active> compareActive() {
        const detail::State& state = session_->state();
        if (!state.exists) return std::nullopt;
        detail::checkActive(*session_, policy_, now());
        // Otherwise the first answer is judged, as it would have been.
        freshen(state);
        passStale(state);
        detail::Judgement judged;
        try {
            judged = detail::judgeOffer(*session_, policy_, *manifest_, now());
        } catch (const Error&) {
            checkCancelled(controls_);
            throw;
        }
        checkCancelled(controls_);
        active_ = std::move(judged.active);
        using Action = detail::Judgement::Action;
        if (judged.action == Action::Repair) purpose_ = detail::Transaction::Purpose::Repair;
        if (judged.action != Action::Current) return std::nullopt;
        progress_.phase = FetchPhase::Complete;
        progress_.cancellable = false;
        notify(controls_, progress_);
        checkCancelled(controls_);
        return std::move(active_);
    }

    // The store's update of this release: its stage and its download area.
    void beginInstall() {
        checkCancelled(controls_);
        update_.emplace(*session_, policy_, *manifest_, std::move(active_),
                        purpose_, fetchCodes, now());
        update_->begin();
        progress_.phase = FetchPhase::Downloading;
        notify(controls_, progress_);
    }

    // What the store holds of the release is taken now; the rest is to be
    // downloaded, continuing a part an earlier run left.
    void planSources() {
        update_->planSources([this](const Entry& entry) { taken(entry); });
        addDownloads();
    }

    // A download of its raw file for each entry the store has to be given
    // and no download is planned for yet.
    void addDownloads() {
        const std::vector<Entry>& files = manifest_->files();
        std::vector<bool> planned(files.size());
        for (const Download& d : downloads_) planned[d.index] = true;
        for (std::size_t i = 0; i < files.size(); ++i) {
            if (planned[i] || update_->source(i) != StoreUpdate::Source::Download) continue;
            Download& d = downloads_.emplace_back();
            d.entry = &files[i];
            d.index = i;
            d.routes.push_back(rawRoute(files[i]));
            d.heldBytes = d.rawHeld = update_->heldBytes(i);
        }
    }

    // How each file to download travels: a patch against a file the store
    // holds, a compressed form, or the raw file, cheapest first by what is
    // still to move; the raw file always comes last. The hint file says
    // which forms exist; none (404, or any failure) leaves the raw files.
    void planRoutes() {
        if (downloads_.empty()) return;
        const Hints hints = askHints();
        if (hints.byHash) raw_ = {std::string(byHashFolder), RawFiles::Names::ByHash};
        if (hints.files.empty()) {
            update_->area().keepForms({});
            return;
        }
        // The bases the hints name for the files to download, as the store
        // holds them.
        std::vector<StoreUpdate::Content> contents;
        for (const Download& d : downloads_)
            if (const auto found = hints.files.find(d.index); found != hints.files.end())
                for (const Hints::Patch& patch : found->second.patches)
                    contents.emplace_back(patch.baseSize, patch.base);
        const std::vector<StoreUpdate::Opener> openers = update_->bases(contents);
        std::map<StoreUpdate::Content, StoreUpdate::Opener> held;
        for (std::size_t b = 0; b < contents.size(); ++b)
            if (openers[b]) held.emplace(contents[b], openers[b]);

        const detail::DownloadArea& area = update_->area();
        std::set<std::string> forms;  // the forms in use, each by one download
        for (Download& d : downloads_) {
            const auto found = hints.files.find(d.index);
            if (found == hints.files.end()) continue;
            const Hints::Forms& offered = found->second;
            std::vector<Route> routes;
            const Hints::Patch* best = nullptr;
            for (const Hints::Patch& patch : offered.patches)
                if (held.contains({patch.baseSize, patch.base}) &&
                    (!best || patch.size < best->size))
                    best = &patch;
            if (best) {
                const std::string name = formName(d.entry->sha256, best->base);
                const StoreUpdate::Content base(best->baseSize, best->base);
                routes.push_back({Route::Kind::Patch, std::string(patchesFolder) + name,
                                  best->size, name, held.at(base), base});
            }
            if (offered.compressed > 0) {
                const std::string name = formName(d.entry->sha256);
                routes.push_back({Route::Kind::Compressed, std::string(compressedFolder) + name,
                                  offered.compressed, name, {}, {}});
            }
            // Only what costs less than the rest of the raw file, and a form
            // only once: two entries with the same bytes share its name.
            const std::uint64_t rawCost = d.entry->size - d.rawHeld;
            const auto cost = [&](const Route& r) {
                return r.size - area.heldForm(r.form, r.size);
            };
            std::erase_if(routes, [&](const Route& r) {
                return cost(r) >= rawCost || forms.contains(r.form);
            });
            std::stable_sort(routes.begin(), routes.end(),
                             [&](const Route& a, const Route& b) { return cost(a) < cost(b); });
            if (routes.empty()) continue;
            for (const Route& r : routes) forms.insert(r.form);
            d.heldBytes = area.heldForm(routes.front().form, routes.front().size);
            routes.push_back(std::move(d.routes.back()));
            d.routes = std::move(routes);
        }
        area.keepForms(forms);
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
    // Short of room, the store makes it without touching what the update
    // reads; still short, what kept releases would give comes from the
    // server instead, and they go too. Only then is the update short of room.
    void makeRoom() {
        if (update_->makeRoom(downloadBytes())) return;
        if (update_->readOnlyActive()) {
            addDownloads();
            dropUnreadablePatches();
        }
        require(update_->makeRoom(downloadBytes()), "disk_space");
    }

    // The downloads' files, and a form's part beside its result until the
    // result is done, less what earlier runs left.
    std::uint64_t downloadBytes() const {
        std::uint64_t needed = 0;
        std::uint64_t held = 0;
        for (const Download& d : downloads_) {
            needed += detail::onDisk(d.entry->size);
            if (d.routes.front().kind != Route::Kind::Raw)
                needed += detail::onDisk(d.routes.front().size);
            held += d.heldBytes;
        }
        return needed - std::min(needed, held);
    }

    // A patch whose base the store no longer offers gives way to its next
    // route.
    void dropUnreadablePatches() {
        std::vector<StoreUpdate::Content> contents;
        for (const Download& d : downloads_)
            for (const Route& r : d.routes)
                if (r.kind == Route::Kind::Patch) contents.push_back(r.baseContent);
        const std::vector<StoreUpdate::Opener> openers = update_->bases(contents);
        std::size_t b = 0;
        for (Download& d : downloads_) {
            const bool before = d.routes.front().kind == Route::Kind::Patch;
            std::erase_if(d.routes, [&](Route& r) {
                if (r.kind != Route::Kind::Patch) return false;
                r.base = openers[b];
                return !openers[b++];
            });
            if (before && d.routes.front().kind != Route::Kind::Patch) {
                const Route& next = d.routes.front();
                d.heldBytes = next.kind == Route::Kind::Raw
                                  ? d.rawHeld
                                  : update_->area().heldForm(next.form, next.size);
            }
        }
    }

    // Files of kept releases that could not be linked, copied (or cloned)
    // and hashed as they are written; one whose bytes are wrong is
    // downloaded instead.
    void copyLocal() {
        update_->copyKept([this](const Entry& entry) { taken(entry); });
        addDownloads();
    }

    // The digest in every file URL ties each file to the manifest that lists
    // it. Several files travel at a time over reused connections; each is
    // hashed as it arrives and checked when complete.
    void downloadRest() {
        if (raw_.folder.empty()) raw_.folder = "releases/" + detail::releaseName(*manifest_) + "/";
        downloadFiles(
            *connections_, downloads_.size(),
            [&](std::size_t k) { return resource(downloads_[k], *mirrors_, raw_); }, source_,
            staging(*update_, downloads_, *mirrors_, raw_), controls_, progress_);
    }

    // Past the last poll nothing interrupts the install. The release is
    // verified as it was written, under this lock; the state file read again
    // must name it.
    detail::Active install() {
        progress_.phase = FetchPhase::Installing;
        progress_.cancellable = false;
        notify(controls_, progress_);
        checkCancelled(controls_);

        detail::Active installed = update_->commit(now());
        progress_.phase = FetchPhase::VerifyingInstalled;
        notify(controls_, progress_);

        const detail::State state = detail::loadState(session_->root());
        require(state.exists && state.release == installed.result.release &&
                    state.digest == installed.result.manifestDigest,
                "http_active_changed");
        progress_.phase = FetchPhase::Complete;
        notify(controls_, progress_);
        return installed;
    }

    // The raw file on the server, below the release's directory there: the
    // digest in its URL ties it to the manifest that lists it.
    static Route rawRoute(const Entry& entry) {
        return {Route::Kind::Raw, {}, entry.size, {}, {}, {}};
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
    // The caller's policy, and from it the policy the store's releases are
    // read with and the one a new manifest is verified with, once the trust
    // roots are followed (at each mirror asked).
    const Policy& given_;
    Policy policy_;
    Policy releases_;
    const HttpSource& source_;
    const FetchControls& controls_;
    // The release servers, and the one asked now (base_ is its base URL).
    std::optional<Mirrors> mirrors_;
    std::size_t mirror_ = 0;
    Refusals refusals_;
    std::string base_;
    Connections* connections_ = nullptr;
    // Some answer of the server read as a manifest.
    bool manifestRead_ = false;
    FetchProgress progress_;

    // The validators of the manifest adopted, when the server sent it.
    std::optional<Validators> validators_;
    std::optional<Manifest> manifest_;

    std::optional<detail::Session> session_;
    // The active release as read back, until the store's update holds it.
    std::optional<detail::Active> active_;
    detail::Transaction::Purpose purpose_ = detail::Transaction::Purpose::Install;
    std::optional<StoreUpdate> update_;
    std::vector<Download> downloads_;
    // Where the raw files are: by path, unless the hint file says by hash.
    RawFiles raw_;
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
        detail::tidy(privateRoot, fetchCodes);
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
        detail::tidy(privateRoot, fetchCodes);
        return exit;
    });
}

}  // namespace kelvaris::update
