// The walk along the chain of trust roots: one version at a time, each
// checked against the one trusted before it and kept in the store before the
// next is asked for, so that a walk cut anywhere goes on from where it
// stopped and the store's root never goes back.
#include "fetch/roots.hpp"

#include "base/diagnostics.hpp"
#include "fetch/stage.hpp"
#include "store/store.hpp"

#include <optional>
#include <string>

namespace kelvaris::update::fetch {

namespace {

using platform::Directory;

// The body of one resource of the chain, or none when the server has no
// such name (404, or 403 as several object stores answer for a missing key).
std::optional<std::string> askRoot(const std::string& url, const Policy& policy,
                                   Connections& connections, const HttpSource& source,
                                   const FetchControls& controls,
                                   const FetchProgress& progress) {
    std::string body;
    Sink sink;
    sink.length = Sink::Length::AtMost;
    sink.limit = policy.maxRootBytes;
    sink.memory = &body;
    sink.mayBeMissing = true;
    try {
        download(connections, url, source, sink, controls, progress);
    } catch (const Cancelled&) {
        throw;
    } catch (const Error& error) {
        if (detail::hasCode(error, "http_status") && (sink.refused == 404 || sink.refused == 403))
            return std::nullopt;
        if (detail::hasCode(error, "http_body_limit")) {
            detail::diagnose(url + " is longer than " + std::to_string(policy.maxRootBytes) +
                             " bytes");
            detail::fail("root_limit");
        }
        throw;
    }
    return body;
}

}  // namespace

Trust followRoots(const std::filesystem::path& privateRoot, const Policy& policy,
                  const std::string& base, Connections& connections, const HttpSource& source,
                  const FetchControls& controls, const FetchProgress& progress,
                  std::uint64_t now) {
    if (policy.trustRoots == Policy::TrustRoots::Compiled) return {policy, policy};
    // The store, under its lock, from its first accepted root on: a walk that
    // accepts none makes no store that does not exist yet.
    std::optional<Directory> root;
    std::optional<platform::File> lock;
    const auto open = [&](Missing missing) {
        root.emplace(Directory::named(privateRoot, missing, fetchCodes));
        lock.emplace(detail::lockStore(*root));
    };
    if (platform::probe(privateRoot) != platform::Kind::Missing) open(Missing::Fail);
    detail::TrustRoot newest =
        root ? detail::newestTrustRoot(*root, policy, detail::DamagedRoot::SetAside)
             : detail::compiledRoot(policy);
    for (std::size_t step = 0; step < detail::maxRootSteps; ++step) {
        const std::string url = base + "roots/" + std::to_string(newest.version + 1);
        const std::optional<std::string> document =
            askRoot(url, policy, connections, source, controls, progress);
        if (!document) break;
        const std::optional<std::string> signatures =
            askRoot(url + ".signatures", policy, connections, source, controls, progress);
        if (!signatures) {
            detail::diagnose(url + " is served without its signatures");
            detail::fail("root_threshold");
        }
        newest = detail::nextRoot(newest, *document, *signatures, policy);
        if (!root) open(Missing::Create);
        detail::keepTrustRoot(*root, newest, policy);
        checkCancelled(controls);
    }
    detail::requireCurrent(newest, now);
    return {detail::releasePolicy(policy, newest), detail::storedPolicy(policy, newest)};
}

}  // namespace kelvaris::update::fetch
