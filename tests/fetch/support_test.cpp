// What the fetch tells a program that helps a player: each request as it
// ends, how long nothing has arrived, and whether the server gave anything
// that reads as a manifest at all (the offline build plays without one).
#include "fetch/served_release.hpp"

#include <kelvaris/http_update.hpp>

#include <optional>
#include <string>
#include <vector>

namespace kelvaris::testing {
namespace {

using update::FetchRequest;
using update::RequestForm;

struct Told {
    std::string url;
    long status = 0;
    std::uint64_t bytes = 0;
    RequestForm form = RequestForm::Metadata;
    std::string failure;
    bool hasReason = false;
};

class FetchSupport : public ServedStore {
protected:
    std::vector<Told> told;

    update::FetchControls telling() {
        update::FetchControls controls;
        controls.onRequest = [this](const FetchRequest& r) {
            told.push_back({std::string(r.url), r.status, r.bytes, r.form,
                            std::string(r.failure), !r.reason.empty()});
        };
        return controls;
    }

    const Told* find(const std::string& path) const {
        for (const Told& t : told)
            if (t.url == server.origin() + path) return &t;
        return nullptr;
    }
};

// Every request is reported once as it ends, with its status, its body's
// bytes and its form; the query of a request past the caches is not.
TEST_F(FetchSupport, EachRequestIsReportedAsItEnds) {
    const PublishedRelease release = makeRelease(key, 3, releaseFiles("three"));
    serve(release);
    update::FetchControls controls = telling();
    ASSERT_EQ(fetch(controls).release, 3u);

    struct Case {
        std::string path;
        long status;
        std::uint64_t bytes;
        RequestForm form;
    };
    const std::vector<Case> cases = {
        {"/rel/release.manifest", 200, release.manifest.size(), RequestForm::Metadata},
        {signatureUrl(release), 200, 64, RequestForm::Metadata},
        // A hint file the server does not hold: its short body is dropped.
        {hintsUrl(release), 404, 0, RequestForm::Metadata},
        {fileUrl(release, "pellgard_gl_x64.exe"), 200, release.files[0].second.size(),
         RequestForm::Raw},
        {fileUrl(release, "data/a b+c.txt"), 200, release.files[1].second.size(),
         RequestForm::Raw},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const Told* t = find(c.path);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->status, c.status);
        EXPECT_EQ(t->bytes, c.bytes);
        EXPECT_EQ(t->form, c.form);
        EXPECT_EQ(t->failure, c.status == 404 ? "http_status" : "");
    }
    EXPECT_EQ(told.size(), cases.size());

    // A refused answer and a connection that fails name their code; the
    // HTTP library says why a transfer failed.
    told.clear();
    server.route("/rel/release.manifest", replyWith("503 Service Unavailable", ""));
    EXPECT_EQ(codeOf([&] { fetch(controls); }), "http_status");
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.front().status, 503);
    EXPECT_EQ(told.front().failure, "http_status");
}

// While nothing arrives, transfer reports say for how long: a program that
// waits for the wait to show (here: cancels once it has lasted 1.5 s) sees
// it long before the request's time-out. The request still running is
// reported as unfinished.
TEST_F(FetchSupport, AWaitForTheServerShowsInTheProgress) {
    Reply silent = ok("never sent");
    silent.sendBytes = 0;
    silent.end = Reply::End::Hold;
    silent.head.clear();
    server.route("/rel/release.manifest", silent);
    update::HttpSource patient = source;
    patient.requestTimeoutMs = 60000;
    update::FetchControls controls = telling();
    std::uint64_t longest = 0;
    controls.onProgress = [&](const update::FetchProgress& p) {
        longest = std::max(longest, p.quietMilliseconds);
    };
    controls.isCancelled = [&] { return longest >= 1500; };
    EXPECT_EQ(codeOf([&] { update::fetchAndInstall(root, policy, patient, controls); }),
              "update_cancelled");
    EXPECT_GE(longest, 1500u);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told.front().failure, "unfinished");
    EXPECT_EQ(told.front().status, 0);
}

// What ends a fetch with ManifestUnavailable: nothing that reads as a
// manifest came (its code is the failure's own, as without the type). A
// manifest that came and was refused keeps a plain Error.
TEST_F(FetchSupport, NothingThatReadsAsAManifestIsToldApart) {
    const PublishedRelease release = makeRelease(key, 5, releaseFiles("five"));
    const PublishedRelease older = makeRelease(key, 4, releaseFiles("four"));
    const std::string portal =
        "<html><head><title>Welcome</title></head><body>Sign in to the hotel's network to "
        "continue</body></html>\n";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string code;
        bool unavailable;
    };
    const std::vector<Case> cases = {
        // Nothing that reads as a manifest.
        {"a refused status", [&] { server.route("/rel/release.manifest", replyWith("404 Not Found", "")); },
         "http_status", true},
        {"a captive portal's page for every name",
         [&] {
             for (const std::string& path : {std::string("/rel/release.manifest"),
                                             "/rel/signatures/" + sha256Hex(portal),
                                             std::string("/rel/release.signature")})
                 server.route(path, ok(portal));
         },
         "http_body_limit", true},
        {"a portal's short page", [&] {
             server.route("/rel/release.manifest", ok(portal));
             server.handle("/rel/signatures/" + sha256Hex(portal),
                           [](const Request&) { return replyWith("404 Not Found", ""); });
             server.route("/rel/release.signature", ok(std::string(64, 'x')));
         },
         "bad_signature", true},
        {"a connection closed before any answer",
         [&] {
             Reply cut = ok("");
             cut.head.clear();
             cut.end = Reply::End::Reset;
             server.route("/rel/release.manifest", cut);
         },
         "http_transfer", true},
        // A manifest came and was refused.
        {"a bad signature",
         [&] {
             serve(release);
             std::string wrong = release.signature;
             wrong[0] = static_cast<char>(wrong[0] ^ 1);
             server.route(signatureUrl(release), ok(wrong));
         },
         "bad_signature", false},
        {"a lower release than the active one", [&] { serve(older); }, "downgrade", false},
    };
    // Release 5 is active first, so that release 4 is a downgrade.
    serve(release);
    ASSERT_EQ(fetch().release, 5u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        std::string code;
        bool unavailable = false;
        try {
            fetch();
        } catch (const update::ManifestUnavailable& error) {
            code = error.what();
            unavailable = true;
        } catch (const update::Error& error) {
            code = error.what();
        }
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(unavailable, c.unavailable);
    }
}

}  // namespace
}  // namespace kelvaris::testing
