// The one file a bootstrap too old for the server's newest release takes
// from it (see launcher.hpp).
#include "fetch/launcher.hpp"

#include "base/diagnostics.hpp"
#include "fetch/http.hpp"
#include "fetch/transfers.hpp"
#include "verification/manifest.hpp"
#include "verification/release.hpp"

#include <limits>
#include <optional>

namespace kelvaris::update::detail {

namespace {

using namespace fetch;

// The body of a resource of at most `limit` bytes (exactly `limit` with
// Length::Exact); none for a missing one (404) where that is allowed.
std::optional<std::string> body(Connections& connections, const std::string& url,
                                const HttpSource& source, const FetchControls& controls,
                                std::uint64_t limit, Sink::Length length, bool mayBeMissing) {
    std::string bytes;
    Sink sink;
    sink.length = length;
    sink.limit = limit;
    sink.memory = &bytes;
    sink.mayBeMissing = mayBeMissing;
    try {
        download(connections, url, source, sink, controls, FetchProgress{});
    } catch (const Cancelled&) {
        throw;
    } catch (const Error& error) {
        if (mayBeMissing && sink.refused == 404 && hasCode(error, "http_status"))
            return std::nullopt;
        throw;
    }
    return bytes;
}

}  // namespace

TakenFile takeReleaseFile(const Policy& policy, const HttpSource& source,
                          const FetchControls& controls, std::string_view path) {
    const Diagnostics diagnostics(controls.onDiagnostic);
    checkCancelled(controls);
    const CurlGlobal global;
    const std::string base = baseUrl(source);
    Connections connections;

    // The metadata as an update asks for it: the manifest under its fixed
    // name, its signature by the manifest's digest, else under its fixed
    // name.
    const std::string manifest = *body(connections, base + "release.manifest", source, controls,
                                       maxManifestBytes, Sink::Length::AtMost, false);
    std::optional<std::string> signature = body(connections, base + "signatures/" + sha256(manifest),
                                                source, controls, 64, Sink::Length::AtMost, true);
    if (!signature)
        signature = body(connections, base + "release.signature", source, controls, 64,
                         Sink::Length::AtMost, false);
    require(signature->size() == 64, "signature_length");
    const std::vector<std::uint8_t> detached(signature->begin(), signature->end());

    // Refused by this program for its launcher version alone: the same
    // manifest verifies once any version is accepted.
    const std::uint64_t now = fetch::now();
    try {
        verifyOnly(manifest, detached, policy, now);
        fail("launcher_version");
    } catch (const Error& error) {
        if (!hasCode(error, "launcher_version")) throw;
    }
    Policy anyLauncher = policy;
    anyLauncher.launcherVersion = std::numeric_limits<std::uint64_t>::max();
    const Manifest verified = verifyManifest(manifest, detached, anyLauncher, now);

    const Entry* listed = nullptr;
    for (const Entry& entry : verified.files())
        if (entry.path == path) listed = &entry;
    require(listed != nullptr, "launcher_version");
    TakenFile taken;
    taken.release = verified.release();
    taken.bytes = *body(connections,
                        base + "releases/" + releaseName(verified) + "/" + encodePath(listed->path),
                        source, controls, listed->size, Sink::Length::Exact, false);
    require(taken.bytes.size() == listed->size, "file_size");
    require(sha256(taken.bytes) == listed->sha256, "file_hash");
    return taken;
}

}  // namespace kelvaris::update::detail
