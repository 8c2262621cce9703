// What support is told of a store: read, never changed.
#include "store/inspection.hpp"

#include "base/failure.hpp"
#include "store/read_back.hpp"
#include "store/trust_root_store.hpp"

#include <vector>

namespace kelvaris::update::detail {

void requireUnexpired(const Session& session, const Policy& policy, std::uint64_t now) {
    require(session.state().exists, "not_installed");
    const StoredMetadata stored = readActiveMetadata(session.root(), session.state());
    const std::vector<std::uint8_t> signature(stored.signature.begin(), stored.signature.end());
    verifyManifest(stored.manifest, signature, policy, now);
}

namespace {

// The download areas directly in the root and the bytes their files hold.
void measureDownloads(const platform::Directory& root, Inspection& found) {
    std::vector<std::string> areas;
    root.list([&](const std::string& name, platform::Kind kind) {
        if (kind == platform::Kind::Directory && name.starts_with(downloadAreaPrefix))
            areas.push_back(name);
    });
    for (const std::string& name : areas) {
        ++found.downloadAreas;
        root.child(name, Missing::Fail).walk([&](const std::string&, platform::Kind, std::uint64_t size) {
            found.downloadBytes += size;
        });
    }
}

}  // namespace

Inspection inspect(const fs::path& root, const Policy& policy, std::uint64_t now) {
    Inspection found;
    const platform::Directory directory = platform::Directory::named(root, Missing::Fail);
    found.freeBytes = directory.freeBytes();
    found.trustRoot = newestTrustRoot(directory, policy, DamagedRoot::PassOver).version;
    measureDownloads(directory, found);
    StateRead read = readState(directory);
    if (read.damage) {
        found.stateFault = read.damage->what();
        return found;
    }
    found.state = read.state;
    if (!found.state.exists) return found;
    try {
        const Session session(root, Missing::Fail);
        // Read with the keys the newest trust root keeps readable, as every
        // read-back of the store is.
        const Policy stored = storedReleasePolicy(directory, policy);
        found.active = readBack(session, stored, now).result;
        try {
            requireUnexpired(session, stored, now);
        } catch (const Error& error) {
            found.expired = hasCode(error, "manifest_time");
        }
    } catch (const Error& error) {
        found.activeFault = error.what();
    }
    return found;
}

}  // namespace kelvaris::update::detail
