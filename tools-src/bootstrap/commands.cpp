// The commands of the bootstrap program: verify, install, active, launch,
// fetch and start.
#include "bootstrap.hpp"

#include "compiled_policy.hpp"
#include "tool_common.hpp"

#include <kelvaris/http_update.hpp>
#include <platform/platform.hpp>

#include <iostream>
#include <string>

namespace kelvaris::bootstrap {

namespace {

// The release server, fixed at build time.
update::HttpSource compiledSource() {
    update::HttpSource source;
    source.baseUrl = std::string(tool::compiledBaseUrl);
    source.testLoopbackHttp = tool::compiledTestLoopbackHttp;
    source.requestTimeoutMs = tool::compiledRequestTimeoutMs;
    return source;
}

}  // namespace

int verify(const update::Policy& policy, const fs::path& manifest, const fs::path& signature) {
    // Both files are read before the clock, the manifest first.
    const std::string bytes = tool::read(manifest, update::maxManifestBytes);
    const std::vector<std::uint8_t> detached = tool::signature(signature);
    const std::uint64_t now = tool::now();
    const update::Manifest verified = update::verifyManifest(bytes, detached, policy, now);
    std::cout << "VERIFIED release=" << verified.release() << " manifest=" << verified.digest()
              << '\n'
              << std::flush;
    return 0;
}

int install(const update::Policy& policy, const fs::path& root, const fs::path& manifest,
            const fs::path& signature, const fs::path& payload) {
    const std::string bytes = tool::read(manifest, update::maxManifestBytes);
    const std::vector<std::uint8_t> detached = tool::signature(signature);
    update::Installer installer(root, policy);
    const std::uint64_t now = tool::now();
    tool::receipt(installer.install(bytes, detached, payload, now));
    return 0;
}

int active(const update::Policy& policy, const fs::path& root, bool launchClient) {
    update::Installer installer(root, policy);
    const std::uint64_t now = tool::now();
    if (!launchClient) {
        tool::receipt(installer.readActive(now));
        return 0;
    }
    return installer.launchActive(now, [](const update::Result& verified) {
        tool::receipt(verified);
        launchable(verified);
    });
}

int fetch(const update::Policy& policy, const fs::path& root) {
    tool::receipt(update::fetchAndInstall(root, policy, compiledSource()));
    return 0;
}

int start(const update::Policy& policy) {
    const fs::path root = playerRoot();
    // Nothing is launched without a successful fetch, not even a release
    // that is already installed and verified.
    const update::Result fetched = update::fetchAndInstall(root, policy, compiledSource());
    update::Installer installer(root, policy);
    const std::uint64_t now = tool::now();
    return installer.launchActive(now, [&](const update::Result& current) {
        // Another process may have activated a different release since the
        // fetch.
        tool::require(current.release == fetched.release &&
                          current.manifestDigest == fetched.manifestDigest,
                      "start_active_changed");
        tool::receipt(current);
        launchable(current);
    });
}

fs::path playerRoot() {
    const std::optional<fs::path> folder = update::platform::localDataFolder();
    tool::require(folder.has_value() && !folder->empty(), "player_root");
    // Absolute and more than a bare root such as "/".
    tool::require(folder->is_absolute() && folder->has_relative_path(), "player_root");
    return *folder / std::string(tool::compiledAppDataOrganization) /
           std::string(tool::compiledAppDataProduct);
}

void launchable(const update::Result& result) {
    tool::require(result.executable.native().find('"') == fs::path::string_type::npos,
                  "launch_path");
}

}  // namespace kelvaris::bootstrap
