// The check of a served release: the manifest and signature a release
// server's tree or base URL serves, verified as this build's players verify
// them, and how long they stay valid.
#include "publisher.hpp"

#include "compiled_policy.hpp"
#include "fetch/http.hpp"
#include "fetch/transfers.hpp"
#include "tool_common.hpp"

#include <iostream>
#include <memory>
#include <optional>
#include <string>

namespace kelvaris::tool::publisher {

namespace {

constexpr std::uint64_t secondsPerDay = 86400;
constexpr std::size_t signatureBytes = 64;

struct Copy {
    std::string manifest;
    std::string signature;
};

bool isUrl(std::string_view target) {
    return target.starts_with("http://") || target.starts_with("https://");
}

// From the base URL, with the protections and the time-out of this build's
// players (plain http only for 127.0.0.1 where this build allows it).
class UrlReader {
public:
    explicit UrlReader(const std::string& base) {
        source_.baseUrl = base;
        source_.testLoopbackHttp = compiledTestLoopbackHttp;
        source_.requestTimeoutMs = compiledRequestTimeoutMs;
        url_ = update::fetch::baseUrl(source_);
    }
    std::optional<std::string> get(const std::string& name, std::uint64_t limit,
                                   bool mayBeMissing) {
        std::string body;
        update::fetch::Sink sink;
        sink.length = update::fetch::Sink::Length::AtMost;
        sink.limit = limit;
        sink.memory = &body;
        sink.mayBeMissing = mayBeMissing;
        try {
            update::fetch::download(connections_, url_ + name, source_, sink, {}, {});
        } catch (const update::Error& error) {
            if (mayBeMissing && std::string_view(error.what()) == "http_status" &&
                (sink.refused == 404 || sink.refused == 403))
                return std::nullopt;
            throw;
        }
        return body;
    }

private:
    update::HttpSource source_;
    std::string url_;
    const update::fetch::CurlGlobal global_;
    update::fetch::Connections connections_;
};

Copy download(UrlReader& reader) {
    Copy copy;
    copy.manifest = *reader.get("release.manifest", update::maxManifestBytes, false);
    copy.signature = *reader.get("release.signature", signatureBytes, false);
    return copy;
}

// From the tree, as the server would send it.
Copy read(const fs::path& outdir) {
    const platform::Directory out = platform::Directory::named(outdir, Missing::Fail);
    return {platform::readSmall(out, "release.manifest", update::maxManifestBytes),
            platform::readSmall(out, "release.signature", signatureBytes)};
}

}  // namespace

RootReader urlReader(const std::string& base) {
    const std::shared_ptr<UrlReader> reader = std::make_shared<UrlReader>(base);
    return [reader](const std::string& name, std::uint64_t limit) {
        return reader->get(name, limit, true);
    };
}

RootReader readerOf(const fs::path& target) {
    return isUrl(target.string()) ? urlReader(target.string()) : treeReader(target);
}

int check(const fs::path& target, std::uint64_t warnDays) {
    const std::string text = target.string();
    std::optional<UrlReader> reader;
    if (isUrl(text)) reader.emplace(text);
    const Copy copy = reader ? download(*reader) : read(target);
    // A build that follows trust roots checks the release against the
    // newest root the target serves, as its players do.
    update::Policy policy = compiledPolicy();
    if (policy.trustRoots == update::Policy::TrustRoots::Followed)
        policy = update::detail::releasePolicy(policy, newestRoot(readerOf(target), policy));
    require(copy.signature.size() == signatureBytes, "signature_length");
    const std::vector<std::uint8_t> signature(copy.signature.begin(), copy.signature.end());
    const std::uint64_t now = tool::now();
    // Verified first: a manifest this build's players would refuse is
    // refused with their code; an expired one is "manifest_time".
    try {
        update::verifyManifest(copy.manifest, signature, policy, now);
    } catch (const update::Error& error) {
        const Served served = readServed(copy.manifest);
        if (std::string_view(error.what()) == "manifest_time" && served.fields.expires <= now)
            throw Refusal(error, "release.manifest",
                          "release " + std::to_string(served.release) + " expired " +
                              utcTime(served.fields.expires) +
                              ": every player's update is refused until it is renewed");
        throw;
    }
    const Served served = readServed(copy.manifest);
    const std::uint64_t left = served.fields.expires - now;
    if (left / secondsPerDay < warnDays)
        throw Refusal(update::Error("expires_soon"), "release.manifest",
                      "release " + std::to_string(served.release) + " expires " +
                          utcTime(served.fields.expires) + ", in less than " +
                          std::to_string(warnDays) + " days: renew it");
    std::cout << "CHECKED release=" << served.release << " manifest=" << served.digest << '\n'
              << "EXPIRES " << utcTime(served.fields.expires) << '\n'
              << std::flush;
    return 0;
}

}  // namespace kelvaris::tool::publisher
