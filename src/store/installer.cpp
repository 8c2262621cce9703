// The store object: the local install and the read-back of the active
// release, both built on the shared transaction.
#include "base/failure.hpp"
#include "base/workers.hpp"
#include "verification/paths.hpp"
#include "store/prune.hpp"
#include "store/read_back.hpp"
#include "store/session.hpp"
#include "store/transaction.hpp"
#include "store/trust_root_store.hpp"

namespace kelvaris::update {

namespace fs = std::filesystem;
using detail::require;

Installer::Installer(fs::path root, Policy policy)
    : root_(platform::normalAbsolute(root)), policy_(std::move(policy)) {
    detail::checkPolicy(policy_);
    require(root_ != root_.root_path(), "root_directory");
}

Result Installer::install(std::string_view bytes, std::span<const std::uint8_t> signature,
                          const fs::path& payload, std::uint64_t now) {
    const Manifest m =
        verifyManifest(bytes, std::vector<std::uint8_t>(signature.begin(), signature.end()),
                       detail::offeredReleasePolicy(root_, policy_), now);
    // The payload must hold exactly the listed files. A store that does not
    // exist yet has no state to check first, so its payload is checked
    // before the store is made: a refused install creates nothing.
    std::optional<platform::Directory> source;
    const auto checkPayload = [&] {
        source = platform::Directory::open(payload, detail::Missing::Fail);
        detail::treeInventory(*source, m, detail::Tree::Payload);
    };
    if (platform::probe(root_) == platform::Kind::Missing) checkPayload();
    detail::Session session(root_, detail::Missing::Create);
    detail::checkTime(session.state(), policy_, now);
    const Policy stored = detail::storedReleasePolicy(session.root(), policy_);
    detail::Transaction transaction(session, stored, m);
    if (transaction.current()) return transaction.alreadyCurrent();

    if (!source) checkPayload();
    transaction.begin();
    const std::vector<Entry>& files = m.files();
    detail::runInOrder(files.size(), [&](std::size_t i) {
        platform::File from = detail::openListed(*source, files[i].path);
        transaction.copy(files[i], from);
    }, detail::fileWorkers());
    const Result installed = transaction.commit(now).result;
    detail::prune(session, detail::PruneScope{});
    return installed;
}

// The release directory and the entrypoint of a release read back, open as
// they were checked.
struct Installer::Held {
    detail::Active active;
};

Result Installer::readBack(std::uint64_t now, Held* held) {
    const detail::Session session(root_, detail::Missing::Fail);
    detail::Active active =
        detail::readBack(session, detail::storedReleasePolicy(session.root(), policy_), now);
    Result result = active.result;
    if (held) held->active = std::move(active);
    return result;
}

Result Installer::readActive(std::uint64_t now) { return readBack(now, nullptr); }

int Installer::launchActive(std::uint64_t now, const std::function<void(const Result&)>& verified) {
    Held held;
    const Result active = readBack(now, &held);
    verified(active);
    return detail::launch(held.active);
}

}  // namespace kelvaris::update
