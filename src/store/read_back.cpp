// The read-back of the active release and the start of its client.
#include "store/read_back.hpp"
#include "store/trust_root_store.hpp"
#include "verification/release.hpp"
#include "base/failure.hpp"

#include <string>

namespace kelvaris::update::detail {

namespace {

// The identity the read-back found for the entrypoint.
platform::FileIdentity entrypointOf(const Manifest& m, const Policy& policy,
                                    const std::vector<platform::FileIdentity>& checked) {
    // The identities stand in manifest order, so the index of the entrypoint's entry also finds
    // its identity; at() throws if the list is shorter than the manifest.
    for (std::size_t i = 0; i < m.files().size(); ++i)
        if (m.files()[i].path == policy.entrypoint) return checked.at(i);
    fail("missing_entrypoint");
}

}  // namespace

// Existence comes first because checkTime compares the clock with the state's recorded time, which
// means nothing without a state.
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
    // Judged on the raw stored bytes, ahead of storedManifest, which may answer with a manifest
    // verified earlier under this lock.
    refuseRevokedStored(session.root(), policy, readMetadata(active.directory).manifest);
    const Manifest m = session.storedManifest(active.directory, policy, now);
    // A verified manifest may still belong to another release; this ties the directory's content
    // to the number and digest the state names.
    require(m.release() == state.release && m.digest() == state.digest, "state_manifest");
    verifyTree(active.directory, m, policy.entrypoint, &active.entrypoint, &active.checked);
    active.entrypointChecked = entrypointOf(m, policy, active.checked);
    // heldByClient tries an exclusive lock on the same directory, so a prune sees this release as
    // held for as long as this handle keeps the shared lock.
    active.directory.lockShared();
    active.result = result(session.rootPath(), m, policy, Result::Status::AlreadyCurrent);
    active.manifest = m;
    return active;
}

int launch(const Active& active) {
    require(active.entrypoint.identity() == active.entrypointChecked, "file_hash");
    return platform::runAndWait(active.entrypoint, active.directory, active.result.executable);
}

Judgement judgeOffer(const Session& session, const Policy& policy, const Manifest& m,
                     std::uint64_t now) {
    // Untouched, this says Install with no active release, which is the answer for a store without
    // a state.
    Judgement judged;
    const State& state = session.state();
    if (!state.exists) return judged;
    // Taken before the read-back, since it decides what a failed read-back means. With release 7
    // active but damaged, the same manifest offered again gives Repair, release 8 gives Install
    // without `active`, and release 6 rethrows the read-back's error.
    const Standing offered = standing(state, m);
    // The store's own manifest, when the server answered it, is not
    // verified a second time.
    session.known(m);
    try {
        judged.active.emplace(readBack(session, policy, now));
    } catch (const Error&) {
        if (offered == Standing::Active) {
            judged.action = Judgement::Action::Repair;
            return judged;
        }
        if (offered != Standing::Later) throw;
        return judged;
    }
    // The active release is intact from here on. A later offer keeps the default Install, with
    // `active` filled.
    requireInstallable(offered);
    if (offered == Standing::Active) judged.action = Judgement::Action::Current;
    return judged;
}

}  // namespace kelvaris::update::detail
