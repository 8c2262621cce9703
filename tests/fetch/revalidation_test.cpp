// The validators of the active release's manifest, against the scripted
// server: what is kept of the response that brought it, and what the next
// fetch sends back to ask whether it changed (answered 304 without a body).
#include "fetch/served_release.hpp"
#include "fetch/release_support.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

namespace kelvaris::testing {
namespace {

using update::Result;

const std::string modified = "Tue, 01 Dec 2026 10:00:00 GMT";
const std::string later = "Tue, 01 Dec 2026 10:00:05 GMT";

// A header line of the manifest's response.
std::string header(const std::string& name, const std::string& value) {
    return name + ": " + value + "\r\n";
}
// A last modification dated before the response: settled.
const std::string settledDate = header("Last-Modified", modified) + header("Date", later);

// The conditional headers of the request that asks again ("" for none).
struct Asked {
    std::string ifNoneMatch;
    std::string ifModifiedSince;
};

struct Case {
    const char* name;
    std::string headers;  // of the response that brings the manifest
    Asked expected;
};

class Validators : public ::testing::Test {
protected:
    // In a store of its own: installs release 1 from a manifest answered with
    // `headers`, fetches again and answers what that second request of the
    // manifest carried. A request that carries either header is answered 304,
    // and the fetch finds the release current either way.
    Asked askedAgain(const std::string& headers) {
        TempDir dir;
        LoopbackServer server;
        const update::HttpSource source{server.origin() + "/rel/", true, 10000};
        serveRelease(server, one);
        server.handle("/rel/release.manifest", [&](const Request& request) {
            if (!request.ifNoneMatch.empty() || !request.ifModifiedSince.empty())
                return replyWith("304 Not Modified", "", headers, 0);
            return ok(one.manifest, headers);
        });
        const fs::path root = dir / "store";
        EXPECT_EQ(update::fetchAndInstall(root, policy, source).status, Result::Status::Installed);
        const Result again = update::fetchAndInstall(root, policy, source);
        EXPECT_EQ(again.status, Result::Status::AlreadyCurrent);
        EXPECT_EQ(again.manifestDigest, one.digest);
        std::vector<Request> asked;
        for (const Request& request : server.log())
            if (request.path == "/rel/release.manifest") asked.push_back(request);
        if (asked.size() != 2) {
            ADD_FAILURE() << "the manifest was asked for " << asked.size() << " times";
            return {};
        }
        return {asked[1].ifNoneMatch, asked[1].ifModifiedSince};
    }
    // Each row in a store of its own; the failing row is named.
    void expectAsked(std::span<const Case> cases) {
        for (const Case& row : cases) {
            SCOPED_TRACE(row.name);
            const Asked asked = askedAgain(row.headers);
            EXPECT_EQ(asked.ifNoneMatch, row.expected.ifNoneMatch);
            EXPECT_EQ(asked.ifModifiedSince, row.expected.ifModifiedSince);
        }
    }

    KeyPair key;
    Policy policy = policyFor(key);
    PublishedRelease one = makeRelease(key, 1, releaseFiles("one"));
};

// A weak tag may stand for other bytes than those sent: it is never kept,
// and the date goes back in its place when there is one.
TEST_F(Validators, AWeakETagIsNeverSentBack) {
    const Case cases[] = {
        {"a weak tag alone", header("ETag", "W/\"v1\""), {}},
        {"a weak tag beside a date", header("ETag", "W/\"v1\"") + settledDate, {"", modified}},
    };
    expectAsked(cases);
}

// The entity tag tells more than a date: the date is sent only without one.
TEST_F(Validators, LastModifiedIsSentWhenThereIsNoETag) {
    const Case cases[] = {
        {"a date alone", settledDate, {"", modified}},
        {"a strong tag alone", header("ETag", "\"v1\""), {"\"v1\"", ""}},
        {"a strong tag beside a date", header("ETag", "\"v1\"") + settledDate, {"\"v1\"", ""}},
    };
    expectAsked(cases);
}

// Only what can be sent back unchanged in a header is kept: printable
// ASCII, at most 256 bytes.
TEST_F(Validators, ValuesThatCannotTravelBackAreNotKept) {
    const std::string longest = "\"" + std::string(254, 't') + "\"";
    const std::string tooLong = "\"" + std::string(255, 't') + "\"";
    const Case cases[] = {
        // the limit
        {"a tag of 256 bytes", header("ETag", longest), {longest, ""}},
        {"a tag of 257 bytes", header("ETag", tooLong), {}},
        {"a tag of 257 bytes beside a date", header("ETag", tooLong) + settledDate,
         {"", modified}},
        // bytes that do not travel
        {"a tag with a byte above ASCII", header("ETag", "\"v\xc3\xa9\""), {}},
        {"a tag with a tab inside", header("ETag", "\"a\tb\""), {}},
        {"a date with a control byte", header("Last-Modified", modified + "\x01") +
                                           header("Date", later),
         {}},
    };
    expectAsked(cases);
}

// A resource may change again within the second it was last modified,
// unseen by a comparison of whole seconds: a response not dated after that
// second keeps none of its validators, its entity tag neither.
TEST_F(Validators, NothingIsKeptOfAResponseInTheSecondItsManifestChanged) {
    const Case cases[] = {
        {"dated in that second",
         header("ETag", "\"v1\"") + header("Last-Modified", modified) + header("Date", modified),
         {}},
        {"without a date", header("ETag", "\"v1\"") + header("Last-Modified", modified), {}},
        {"an unreadable date", header("ETag", "\"v1\"") + header("Last-Modified", "yesterday") +
                                   header("Date", later),
         {}},
        {"dated after it", header("ETag", "\"v1\"") + settledDate, {"\"v1\"", ""}},
    };
    expectAsked(cases);
}

}  // namespace
}  // namespace kelvaris::testing
