// fetchAndInstall behind a caching edge, played by the scripted loopback
// server: the fixed names answer what an edge holds, and a request with a
// query answers what the origin holds. A signature stored under the
// manifest's digest cannot be paired with another manifest; a pair of fixed
// names that does not verify, or a release below the active one, is asked
// for once more past the cache; what the origin itself serves wrong still
// fails with the first answer's code.
#include "fetch/fetch.hpp"
#include "fetch/served_release.hpp"
#include "fetch/release_support.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>

namespace kelvaris::testing {
namespace {

using update::HttpSource;
using update::Result;

// What one name answers: a body, or 404.
using Body = std::optional<std::string>;

// The requests of the manifest and the signature as "/rel/..." paths, a
// request with a query marked by a trailing "?".
std::vector<std::string> metadataRequests(const LoopbackServer& server) {
    std::vector<std::string> seen;
    for (const Request& request : server.log())
        if (!request.path.starts_with("/rel/releases/") && !request.path.starts_with("/rel/hints/"))
            seen.push_back(request.path + (request.query.empty() ? "" : "?"));
    return seen;
}

bool lowerHex(const std::string& text, std::size_t digits) {
    return text.size() == digits && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

class EdgeTest : public ::testing::Test {
protected:
    // The fixed names answer edge without a query and origin with one; each
    // release's files and its signature by digest are served when
    // signatures is set.
    void serveEdge(const Body& edgeManifest, const Body& edgeSignature,
                   const Body& originManifest, const Body& originSignature, bool signatures) {
        for (const PublishedRelease* release : {&five, &six, &otherSix}) {
            serveRelease(server, *release);
            if (!signatures) server.route(signatureUrl(*release), replyWith("404 Not Found", ""));
        }
        const auto name = [&](const std::string& path, const Body& edge, const Body& origin) {
            server.handle(path, [=](const Request& request) {
                const Body& body = request.query.empty() ? edge : origin;
                return body ? kept(ok(*body)) : replyWith("404 Not Found", "");
            });
        };
        name("/rel/release.manifest", edgeManifest, originManifest);
        name("/rel/release.signature", edgeSignature, originSignature);
    }

    KeyPair key;
    KeyPair stranger;
    Policy policy = policyFor(key);
    LoopbackServer server;
    HttpSource source{server.origin() + "/rel/", true, 10000};
    PublishedRelease five = makeRelease(key, 5, releaseFiles("five"));
    PublishedRelease six = makeRelease(key, 6, releaseFiles("six"));
    // Another manifest of release 6, signed too.
    PublishedRelease otherSix = makeRelease(key, 6, releaseFiles("another six"));
};

TEST_F(EdgeTest, StaleEdgesAreAskedPastAndTheOriginDecides) {
    const std::string wrongSignature = stranger.signString(six.manifest);
    const std::string manifest = "/rel/release.manifest", s5 = signatureUrl(five),
                      s6 = signatureUrl(six), fixed = "/rel/release.signature";
    struct Case {
        const char* name;
        const PublishedRelease* active;  // installed before the fetch, if any
        Body edgeManifest, edgeSignature;
        Body originManifest, originSignature;  // the answers to a query
        bool signatures;                       // the server has signatures/DIGEST
        const char* code;                      // nullptr: success
        const PublishedRelease* result;        // active afterwards
        std::vector<std::string> requests;     // metadata requests, in order
        std::function<void()> spoil = {};      // changes the server after serveEdge
    };
    const Case cases[] = {
        // An edge pairs release 5's manifest with release 6's signature, or
        // the other way round.
        {"old manifest, fresh signature, signatures served", nullptr, five.manifest,
         six.signature, six.manifest, six.signature, true, nullptr, &five, {manifest, s5}},
        {"old manifest, fresh signature, no signatures", nullptr, five.manifest, six.signature,
         six.manifest, six.signature, false, nullptr, &six,
         {manifest, s5, fixed, manifest + "?", s6, fixed + "?"}},
        {"fresh manifest, old signature, no signatures", &five, six.manifest, five.signature,
         six.manifest, six.signature, false, nullptr, &six,
         {manifest, s6, fixed, manifest + "?", s6, fixed + "?"}},
        // An edge still holds release 5 where release 6 is active.
        {"lower release, signatures served", &six, five.manifest, five.signature, six.manifest,
         six.signature, true, nullptr, &six, {manifest, s5, manifest + "?", s6}},
        {"lower release, no signatures", &six, five.manifest, five.signature, six.manifest,
         six.signature, false, nullptr, &six,
         {manifest, s5, fixed, manifest + "?", s6, fixed + "?"}},
        {"the active release again is no downgrade", &five, five.manifest, five.signature,
         six.manifest, six.signature, true, nullptr, &five, {manifest, s5}},
        // A server without signatures/ and without an edge.
        {"update from fixed names", &five, six.manifest, six.signature, six.manifest,
         six.signature, false, nullptr, &six, {manifest, s6, fixed}},
        // The origin itself serves what is refused: the first answer's code.
        {"origin serves a lower release", &six, five.manifest, five.signature, five.manifest,
         five.signature, true, "downgrade", &six, {manifest, s5, manifest + "?", s5}},
        {"origin serves a lower release, no signatures", &six, five.manifest, five.signature,
         five.manifest, five.signature, false, "downgrade", &six,
         {manifest, s5, fixed, manifest + "?", s5, fixed + "?"}},
        {"origin serves a wrong signature", &five, six.manifest, wrongSignature, six.manifest,
         wrongSignature, false, "bad_signature", &five,
         {manifest, s6, fixed, manifest + "?", s6, fixed + "?"}},
        {"origin's signature by digest is wrong: never asked again", &five, six.manifest,
         six.signature, six.manifest, six.signature, true, "bad_signature", &five,
         {manifest, s6},
         [&] { server.route(s6, ok(wrongSignature)); }},
        {"the fresh answer cannot be had", nullptr, five.manifest, six.signature, std::nullopt,
         std::nullopt, false, "bad_signature", nullptr, {manifest, s5, fixed, manifest + "?"}},
        {"the fresh answer is a downgrade's wrong signature", &six, five.manifest,
         five.signature, six.manifest, wrongSignature, false, "downgrade", &six,
         {manifest, s5, fixed, manifest + "?", s6, fixed + "?"}},
        {"the fresh answer is a second manifest of the active release", &six, five.manifest,
         five.signature, otherSix.manifest, otherSix.signature, true, "downgrade", &six,
         {manifest, s5, manifest + "?", signatureUrl(otherSix)}},
    };
    std::set<std::string> queries;
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const fs::path root = dir / "store";
        if (row.active) installDirectly(root, policy, *row.active, dir.path());
        serveEdge(row.edgeManifest, row.edgeSignature, row.originManifest, row.originSignature,
                  row.signatures);
        if (row.spoil) row.spoil();
        const std::size_t before = server.log().size();
        const std::size_t metadataBefore = metadataRequests(server).size();
        if (row.code) {
            EXPECT_CODE(update::fetchAndInstall(root, policy, source), row.code);
        } else {
            EXPECT_EQ(update::fetchAndInstall(root, policy, source).manifestDigest,
                      row.result->digest);
        }
        if (row.result) {
            EXPECT_EQ(update::Installer(root, policy).readActive(wallClock()).manifestDigest,
                      row.result->digest);
        } else {
            EXPECT_EQ(stateOf(root), "");
        }
        std::vector<std::string> requests = metadataRequests(server);
        requests.erase(requests.begin(),
                       requests.begin() + static_cast<std::ptrdiff_t>(metadataBefore));
        EXPECT_EQ(requests, row.requests);
        // The one query of a fetch is 32 random hexadecimal digits, never
        // one asked before.
        std::set<std::string> fetchQueries;
        const std::vector<Request> log = server.log();
        for (std::size_t i = before; i < log.size(); ++i) {
            if (log[i].query.empty()) continue;
            EXPECT_TRUE(lowerHex(log[i].query, 32)) << log[i].query;
            fetchQueries.insert(log[i].query);
        }
        EXPECT_LE(fetchQueries.size(), 1u);
        for (const std::string& query : fetchQueries)
            EXPECT_TRUE(queries.insert(query).second) << "asked again: " << query;
    }
}

// Every request names the program and its version.
TEST_F(EdgeTest, EveryRequestNamesTheBootstrap) {
    TempDir dir;
    serveEdge(five.manifest, six.signature, six.manifest, six.signature, false);
    EXPECT_EQ(update::fetchAndInstall(dir / "store", policy, source).release, 6u);
    const std::vector<Request> log = server.log();
    // the pair twice over, the hint file and the files
    ASSERT_EQ(log.size(), 7u + six.files.size());
    for (const Request& request : log)
        EXPECT_EQ(request.userAgent, "kelvaris-bootstrap/" KELVARIS_VERSION) << request.path;
}

}  // namespace
}  // namespace kelvaris::testing
