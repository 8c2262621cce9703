// The check of a served release: the manifest and signature a release
// server's tree or base URL serves, verified as this build's players verify
// them, and how long they stay valid.
#include "publisher.hpp"

#include "compiled_policy.hpp"
#include "fetch/forms.hpp"
#include "fetch/http.hpp"
#include "fetch/transfers.hpp"
#include "tool_common.hpp"
#include "verification/crypto.hpp"
#include "verification/release.hpp"

#include <iostream>
#include <memory>
#include <optional>
#include <set>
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

// The longest a cache may keep the fixed names without players noticing a
// new release late.
constexpr std::uint64_t fixedNameMaxAge = 300;

// The seconds of a Cache-Control max-age (or s-maxage, which a shared cache
// prefers), or none.
std::optional<std::uint64_t> maxAge(std::string_view header) {
    std::optional<std::uint64_t> found;
    for (const std::string_view name : {"max-age=", "s-maxage="}) {
        const std::size_t at = header.find(name);
        if (at == std::string_view::npos) continue;
        std::uint64_t seconds = 0;
        std::size_t k = at + name.size();
        bool digits = false;
        for (; k < header.size() && header[k] >= '0' && header[k] <= '9'; ++k) {
            seconds = std::min<std::uint64_t>(seconds * 10 + (header[k] - '0'), 1ull << 40);
            digits = true;
        }
        if (digits) found = std::max(found.value_or(0), seconds);
    }
    return found;
}

// What a player would meet at a base URL, asked exactly as a player asks:
// the signature by the manifest's digest before the fixed name, the hint
// file, every file where the hint file says it is served, each form, each
// hashed. A problem is what makes a player's update fail; a warning is what
// costs players (a form that falls back, a cache header that hurts) but
// leaves the update working. Each is one line on standard error.
class AsPlayer {
public:
    // With the protections and the time-out of this build's players (plain
    // http only for 127.0.0.1 where this build allows it).
    explicit AsPlayer(const std::string& base) {
        source_.baseUrl = base;
        source_.testLoopbackHttp = compiledTestLoopbackHttp;
        source_.requestTimeoutMs = compiledRequestTimeoutMs;
        url_ = update::fetch::baseUrl(source_);
    }

    const std::string& url() const { return url_; }

    // A resource into memory: none when the server does not have it (404, or
    // the 403 of an object store).
    std::optional<std::string> get(const std::string& name, std::size_t limit,
                                   std::string* cache = nullptr) {
        std::string body;
        update::fetch::Sink sink = inMemory(body, limit, update::fetch::Sink::Length::AtMost);
        sink.cacheControl = cache;
        if (!fetch(name, sink)) return std::nullopt;
        return body;
    }

    // The manifest and the signature a player pairs with it.
    Copy metadata() {
        Copy copy;
        std::string cache;
        const std::optional<std::string> manifest =
            get("release.manifest", update::maxManifestBytes, &cache);
        update::detail::require(manifest.has_value(), "http_status");
        copy.manifest = *manifest;
        fixedNameCache("release.manifest", cache);
        const std::string byDigest = "signatures/" + update::sha256(copy.manifest);
        std::optional<std::string> signature = get(byDigest, signatureBytes);
        cache.clear();
        const std::optional<std::string> fixed = get("release.signature", signatureBytes, &cache);
        if (fixed) fixedNameCache("release.signature", cache);
        if (!signature) {
            warn(byDigest, "missing: players pair release.signature with the manifest, which a "
                           "cache may hold from another release");
            update::detail::require(fixed.has_value(), "http_status");
            signature = fixed;
        } else if (fixed && fixed != signature) {
            warn("release.signature",
                 "not the signature of release.manifest: a cache may hold another release's");
        }
        copy.signature = *signature;
        return copy;
    }

    // The release a request past every cache gets: a cache that holds an
    // earlier manifest serves players a lower release than the server.
    void pastCaches(const update::Manifest& served, std::optional<std::uint64_t> published) {
        const std::optional<std::string> origin =
            get("release.manifest?" + platform::randomHex(8), update::maxManifestBytes);
        if (origin && update::sha256(*origin) != served.digest()) {
            const Served fresh = readServed(*origin);
            problem(update::Error("downgrade"), "release.manifest",
                    "caches serve release " + std::to_string(served.release()) +
                        ", the server itself release " + std::to_string(fresh.release));
        }
        if (published && served.release() < *published)
            problem(update::Error("downgrade"), "release.manifest",
                    "serves release " + std::to_string(served.release()) + ", below release " +
                        std::to_string(*published) + ": a stale copy");
    }

    // Every file where the hint file says it is served, each distinct one
    // once, and every form the hint file names.
    void files(const update::Manifest& manifest) {
        const std::optional<std::string> hintText =
            get(std::string(update::fetch::hintsFolder) + manifest.digest(),
                update::fetch::maxHintBytes);
        update::fetch::Hints hints;
        if (hintText) {
            hints = update::fetch::parseHints(*hintText);
            if (hints.files.empty() && !hints.byHash && *hintText != update::fetch::hintsText({}))
                warn(std::string(update::fetch::hintsFolder) + manifest.digest(),
                     "not a hint file players can read: they download every raw file");
        }
        const std::string folder = "releases/" + update::detail::releaseName(manifest) + "/";
        std::set<std::string_view> seen;
        const std::vector<update::Entry>& entries = manifest.files();
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const update::Entry& entry = entries[i];
            const std::string name =
                hints.byHash ? std::string(update::fetch::byHashFolder) + std::string(entry.sha256)
                             : folder + update::fetch::encodePath(entry.path);
            if (hints.byHash && !seen.insert(entry.sha256).second) continue;
            fileCheck(name, entry, Kind::Raw, nullptr);
            const auto found = hints.files.find(i);
            if (found == hints.files.end()) continue;
            if (found->second.compressed > 0)
                fileCheck(std::string(update::fetch::compressedFolder) +
                              update::fetch::formName(entry.sha256),
                          entry, Kind::Compressed, &found->second);
            for (const update::fetch::Hints::Patch& patch : found->second.patches)
                sized(std::string(update::fetch::patchesFolder) +
                          update::fetch::formName(entry.sha256, patch.base),
                      patch.size);
        }
    }

    // The problems found: the most telling one is thrown, after every line.
    void verdict() const {
        if (!worst_) return;
        throw Refusal(*worst_, url_,
                      std::to_string(problems_) + " problem" + (problems_ == 1 ? "" : "s") +
                          ": a player's update from this server fails");
    }

private:
    enum class Kind { Raw, Compressed };

    // A resource of at most (or exactly) limit bytes into body; one the
    // server does not have is an answer.
    static update::fetch::Sink inMemory(std::string& body, std::uint64_t limit,
                                        update::fetch::Sink::Length length) {
        update::fetch::Sink sink;
        sink.length = length;
        sink.limit = limit;
        sink.memory = &body;
        sink.mayBeMissing = true;
        return sink;
    }

    bool fetch(const std::string& name, update::fetch::Sink& sink) {
        try {
            update::fetch::download(connections_, url_ + name, source_, sink, {}, {});
        } catch (const update::Error& error) {
            if ((sink.refused == 404 || sink.refused == 403) &&
                std::string_view(error.what()) == "http_status")
                return false;
            throw;
        }
        return true;
    }

    // One file or compressed form, into a scratch file, hashed (a form
    // decoded first) and compared with the manifest.
    void fileCheck(const std::string& name, const update::Entry& entry, Kind kind,
                   const update::fetch::Hints::Forms* forms) {
        const platform::Directory temp =
            platform::Directory::named(fs::temp_directory_path(), Missing::Fail);
        platform::TemporaryDirectory scratch(temp, ".kelvaris-check-", "stage_exists");
        platform::File body(scratch.directory(), "body", platform::File::Mode::New);
        update::detail::Sha256 digest;
        std::optional<platform::File> output;
        std::optional<update::fetch::FormDecoder> decoder;
        update::fetch::Sink sink;
        sink.length = update::fetch::Sink::Length::Exact;
        sink.file = &body;
        sink.mayBeMissing = true;
        std::string cache;
        sink.cacheControl = &cache;
        if (kind == Kind::Raw) {
            sink.limit = entry.size;
            sink.digest = &digest;
        } else {
            sink.limit = forms->compressed;
            output.emplace(scratch.directory(), "output", platform::File::Mode::New);
            decoder.emplace(*output, entry.size, nullptr);
            sink.decoder = &*decoder;
        }
        std::string found;
        try {
            if (!fetch(name, sink)) {
                fault(kind, update::Error("http_status"), name, "missing (404)");
                return;
            }
            found = kind == Kind::Raw ? digest.finish() : decoder->finish();
        } catch (const update::Error& error) {
            const std::string_view code = error.what();
            fault(kind, error, name,
                  code == "http_file_size" || code == "http_body_limit"
                      ? "not the size " + std::string(kind == Kind::Raw ? "listed" : "hinted")
                      : code == "form_invalid" ? "not a form players can decode"
                                               : "could not be downloaded");
            return;
        }
        if (found != entry.sha256)
            fault(kind, update::Error("file_hash"), name, "not the bytes the manifest lists");
        immutableCache(name, cache);
    }

    // A patch: its base is a file of an earlier release, so only its size
    // is checked.
    void sized(const std::string& name, std::uint64_t size) {
        std::string body;
        update::fetch::Sink sink = inMemory(body, size, update::fetch::Sink::Length::Exact);
        try {
            if (!fetch(name, sink)) warn(name, "missing (404): players fall back to the next form");
        } catch (const update::Error&) {
            warn(name, "not the size hinted: players fall back to the next form");
        }
    }

    void fault(Kind kind, const update::Error& error, const std::string& name,
               const std::string& what) {
        if (kind == Kind::Raw)
            problem(error, name, what);
        else
            warn(name, what + ": players fall back to the raw file");
    }

    void fixedNameCache(const std::string& name, const std::string& header) {
        const std::optional<std::uint64_t> age = maxAge(header);
        if (header.find("immutable") != std::string::npos || (age && *age > fixedNameMaxAge))
            warn(name, "Cache-Control \"" + header + "\": caches keep it longer than " +
                           std::to_string(fixedNameMaxAge) +
                           " s, so players see a new release that late");
    }

    // Content named by its digest never changes: a header that keeps caches
    // from holding it sends every player's download to the origin. Said once
    // per folder.
    void immutableCache(const std::string& name, const std::string& header) {
        const std::optional<std::uint64_t> age = maxAge(header);
        const bool hurts = header.find("no-store") != std::string::npos ||
                           header.find("no-cache") != std::string::npos ||
                           header.find("private") != std::string::npos || (age && *age == 0);
        const std::string folder = name.substr(0, name.find('/') + 1);
        if (hurts && warnedFolders_.insert(folder).second)
            warn(name, "Cache-Control \"" + header + "\": caches do not keep what never "
                       "changes, so every player's download reaches the origin (said once for " +
                       folder + ")");
    }

    void problem(const update::Error& error, const std::string& name, const std::string& what) {
        std::cerr << "PROBLEM " << error.what() << ' ' << name << ": " << what << '\n';
        ++problems_;
        if (!worst_) worst_.emplace(error);
    }
    void warn(const std::string& name, const std::string& what) {
        std::cerr << "WARNING " << name << ": " << what << '\n';
    }

    update::HttpSource source_;
    std::string url_;
    update::fetch::CurlGlobal global_;
    update::fetch::Connections connections_;
    std::optional<update::Error> worst_;
    std::size_t problems_ = 0;
    std::set<std::string> warnedFolders_;
};

// From the tree, as the server would send it.
Copy read(const fs::path& outdir) {
    const platform::Directory out = platform::Directory::named(outdir, Missing::Fail);
    return {platform::readSmall(out, "release.manifest", update::maxManifestBytes),
            platform::readSmall(out, "release.signature", signatureBytes)};
}

}  // namespace

RootReader urlReader(const std::string& base) {
    const std::shared_ptr<AsPlayer> reader = std::make_shared<AsPlayer>(base);
    return [reader](const std::string& name, std::uint64_t limit) {
        return reader->get(name, static_cast<std::size_t>(limit));
    };
}

RootReader readerOf(const fs::path& target) {
    return isUrl(target.string()) ? urlReader(target.string()) : treeReader(target);
}

int check(const fs::path& target, std::uint64_t warnDays, std::optional<std::uint64_t> published) {
    const std::string text = target.string();
    std::optional<AsPlayer> player;
    if (isUrl(text)) player.emplace(text);
    const Copy copy = player ? player->metadata() : read(target);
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
    std::optional<update::Manifest> verified;
    try {
        verified.emplace(update::verifyManifest(copy.manifest, signature, policy, now));
    } catch (const update::Error& error) {
        const Served served = readServed(copy.manifest);
        if (std::string_view(error.what()) == "manifest_time" && served.fields.expires <= now)
            throw Refusal(error, "release.manifest",
                          "release " + std::to_string(served.release) + " expired " +
                              utcTime(served.fields.expires) +
                              ": every player's update is refused until it is renewed");
        throw;
    }
    if (player) {
        player->pastCaches(*verified, published);
        player->files(*verified);
        player->verdict();
    }
    const Served release = readServed(copy.manifest);
    const std::uint64_t left = release.fields.expires - now;
    if (left / secondsPerDay < warnDays)
        throw Refusal(update::Error("expires_soon"), "release.manifest",
                      "release " + std::to_string(release.release) + " expires " +
                          utcTime(release.fields.expires) + ", in less than " +
                          std::to_string(warnDays) + " days: renew it");
    std::cout << "CHECKED release=" << release.release << " manifest=" << release.digest << '\n'
              << "EXPIRES " << utcTime(release.fields.expires) << '\n'
              << std::flush;
    return 0;
}

}  // namespace kelvaris::tool::publisher
