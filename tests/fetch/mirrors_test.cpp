// fetchAndInstall through a list of release servers, each a scripted
// loopback server of its own: the manifest comes from the first mirror that
// serves one that verifies and is not below the active release, the files
// from that mirror first and from the others when it fails them, and a fetch
// that no mirror can serve fails with the most telling failure.
#include "fetch/served_release.hpp"
#include "fetch/release_support.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace kelvaris::testing {
namespace {

using update::HttpSource;

// What one mirror serves.
enum class Serves {
    Nothing,       // refuses connections
    Unavailable,   // 503 for everything
    Stale,         // release 4, below the active release 5
    Active,        // release 5
    Fresh,         // release 6
    WrongSigned,   // release 6 with a signature of another key
};

const char* name(Serves serves) {
    switch (serves) {
        case Serves::Nothing: return "refusing";
        case Serves::Unavailable: return "503";
        case Serves::Stale: return "stale";
        case Serves::Active: return "active";
        case Serves::Fresh: return "fresh";
        case Serves::WrongSigned: return "wrong signature";
    }
    return "?";
}

// The origin of a port nothing listens on: a server's, once it has closed.
std::string refusingOrigin() {
    const LoopbackServer closed;
    return closed.origin();
}

class MirrorsTest : public ::testing::Test {
protected:
    // Three mirrors serving `serves`, in that order; release 5 active when
    // `active` is set.
    HttpSource mirrors(const std::vector<Serves>& serves) {
        std::vector<std::string> bases;
        for (const Serves s : serves) {
            auto& server = servers.emplace_back(std::make_unique<LoopbackServer>());
            std::string origin = server->origin();
            switch (s) {
                case Serves::Nothing:
                    server.reset();
                    origin = refusingOrigin();
                    break;
                case Serves::Unavailable:
                    for (const PublishedRelease* r : {&five, &six}) {
                        server->route(signatureUrl(*r), replyWith("503 Unavailable", ""));
                        for (const auto& [path, contents] : r->files)
                            server->route(fileUrl(*r, path), replyWith("503 Unavailable", ""));
                    }
                    server->route("/rel/release.manifest", replyWith("503 Unavailable", ""));
                    break;
                case Serves::Stale: serveRelease(*server, four); break;
                case Serves::Active: serveRelease(*server, five); break;
                case Serves::Fresh: serveRelease(*server, six); break;
                case Serves::WrongSigned: {
                    serveRelease(*server, six);
                    const std::string wrong = stranger.signString(six.manifest);
                    server->route(signatureUrl(six), ok(wrong));
                    server->route("/rel/release.signature", ok(wrong));
                    break;
                }
            }
            bases.push_back(origin + "/rel/");
        }
        HttpSource source{bases.front(), true, 10000};
        source.mirrorUrls.assign(bases.begin() + 1, bases.end());
        return source;
    }

    TempDir dir;
    fs::path root = dir / "store";
    KeyPair key;
    KeyPair stranger;
    Policy policy = policyFor(key);
    PublishedRelease four = makeRelease(key, 4, releaseFiles("four"));
    PublishedRelease five = makeRelease(key, 5, releaseFiles("five"));
    PublishedRelease six = makeRelease(key, 6, releaseFiles("six"));
    std::vector<std::unique_ptr<LoopbackServer>> servers;
};

TEST_F(MirrorsTest, TheManifestComesFromTheFirstMirrorServingAnAcceptableOne) {
    using S = Serves;
    struct Case {
        std::vector<Serves> serves;
        const char* code;    // nullptr: success
        std::uint64_t release;  // active afterwards
        std::size_t mirror;     // the mirror the receipt names (0: none)
    };
    const Case cases[] = {
        // One is taken past those that fail; a stale one is passed over.
        {{S::Nothing, S::Stale, S::Fresh}, nullptr, 6, 2},
        {{S::Unavailable, S::Fresh, S::Stale}, nullptr, 6, 1},
        {{S::WrongSigned, S::Stale, S::Fresh}, nullptr, 6, 2},
        {{S::Fresh, S::Nothing, S::Nothing}, nullptr, 6, 0},
        // The active release from a mirror is current: nothing further is asked.
        {{S::Nothing, S::Active, S::Fresh}, nullptr, 5, 1},
        // None serves one: the most telling failure.
        {{S::Nothing, S::Stale, S::Unavailable}, "downgrade", 5, 0},
        {{S::Stale, S::Stale, S::Stale}, "downgrade", 5, 0},
        {{S::Nothing, S::WrongSigned, S::Stale}, "bad_signature", 5, 0},
        {{S::Stale, S::Unavailable, S::WrongSigned}, "bad_signature", 5, 0},
        {{S::Unavailable, S::Nothing, S::Nothing}, "http_status", 5, 0},
        {{S::Nothing, S::Nothing, S::Unavailable}, "http_transfer", 5, 0},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const Serves s : c.serves) label += std::string(name(s)) + " ";
        SCOPED_TRACE(label);
        const TempDir scratch;
        const fs::path store = scratch / "store";
        installDirectly(store, policy, five, scratch.path());
        servers.clear();
        const HttpSource source = mirrors(c.serves);
        std::string code;
        std::string mirror;
        try {
            mirror = update::fetchAndInstall(store, policy, source).mirror;
        } catch (const update::Error& error) {
            code = error.what();
        }
        EXPECT_EQ(code, c.code ? c.code : "");
        EXPECT_EQ(activeOutcome(store, policy), "release " + std::to_string(c.release));
        EXPECT_EQ(mirror, c.mirror == 0 ? "" : source.mirrorUrls[c.mirror - 1]);
    }
}

// Several object stores answer 403 for a key they do not hold: a signature
// by digest answered so is looked for under the fixed name.
TEST_F(MirrorsTest, AForbiddenSignatureByDigestFallsBackToTheFixedName) {
    LoopbackServer server;
    serveRelease(server, six);
    server.route(signatureUrl(six), replyWith("403 Forbidden", "<Error>AccessDenied</Error>"));
    const HttpSource source{server.origin() + "/rel/", true, 10000};
    EXPECT_EQ(update::fetchAndInstall(root, policy, source).release, 6u);
    EXPECT_EQ(server.requestCount("/rel/release.signature"), 1u);
}

}  // namespace
}  // namespace kelvaris::testing
