// The commands of the bootstrap program: verify, install, active, launch,
// fetch and start.
#include "bootstrap.hpp"

#include "compiled_policy.hpp"
#include "tool_common.hpp"

#include <kelvaris/http_update.hpp>
#include <platform/platform.hpp>

#include <iostream>
#include <optional>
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
    // Ctrl-C or a termination request cancels the fetch cleanly: what was
    // downloaded so far is kept for the next run.
    const update::platform::InterruptWatch interrupt;
    update::FetchControls controls;
    controls.isCancelled = [&] { return interrupt.requested(); };
    tool::receipt(update::fetchAndInstall(root, policy, compiledSource(), controls));
    return 0;
}

int start(const update::Policy& policy) {
    const fs::path root = playerRoot();
    std::optional<update::platform::InterruptWatch> interrupt(std::in_place);
    update::FetchControls controls;
    controls.isCancelled = [&] { return interrupt && interrupt->requested(); };
    // Nothing is launched without a successful fetch, not even a release
    // that is already installed and verified; the client started is the one
    // the fetch checked, under the same hold of the store lock.
    return update::fetchAndLaunch(root, policy, compiledSource(), controls,
                                  [&](const update::Result& current) {
                                      // The client gets the interrupts from here on.
                                      interrupt.reset();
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
