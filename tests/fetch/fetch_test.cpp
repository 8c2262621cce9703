// fetchAndInstall against a scripted plain-HTTP release server on 127.0.0.1
// and a real store: store outcomes, hostile responses, base URLs, the exact
// progress schedule and cancellation at every poll.
#include "fetch/fetch.hpp"
#include "fetch/served_release.hpp"
#include "fetch/release_support.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>

namespace kelvaris::testing {
namespace {

using namespace std::chrono_literals;
using update::Cancelled;
using update::FetchControls;
using update::FetchPhase;
using update::FetchProgress;
using update::HttpSource;
using update::Result;

class FetchTest : public ::testing::Test {
protected:
    // Publishes a release under the base URL "/rel/".
    void serve(const PublishedRelease& release) { serveRelease(server, release); }
    std::size_t fileRequests() const {
        std::size_t count = 0;
        for (const std::string& path : server.requests())
            if (path.starts_with("/rel/releases/")) ++count;
        return count;
    }
    // Release 1 active at root; the server offers release 2 (an update) or
    // release 1 again (already current). Answers the served release.
    const PublishedRelease& activeOneServing(const fs::path& root, const TempDir& dir,
                                             bool update) {
        installDirectly(root, policy, one, dir.path());
        const PublishedRelease& served = update ? two : one;
        serve(served);
        return served;
    }
    Result fetch(const fs::path& root, const FetchControls& controls = {}) {
        return update::fetchAndInstall(root, policy, source, controls);
    }

    KeyPair key;
    Policy policy = policyFor(key);
    LoopbackServer server;
    HttpSource source{server.origin() + "/rel/", true, 10000};
    PublishedRelease one = makeRelease(key, 1, releaseFiles("one"));
    PublishedRelease two = makeRelease(key, 2, releaseFiles("two"));
};

TEST_F(FetchTest, StoreOutcomes) {
    const PublishedRelease otherTwo = makeRelease(key, 2, releaseFiles("another two"));
    struct Case {
        const char* name;
        const PublishedRelease* active;  // installed before the fetch, if any
        const PublishedRelease& served;
        const char* code;  // nullptr: success
        Result::Status status;
        std::size_t fileRequests;
    };
    const Case cases[] = {
        {"fresh store", nullptr, two, nullptr, Result::Status::Installed, 2},
        {"update to a newer release", &one, two, nullptr, Result::Status::Installed, 2},
        {"already current", &two, two, nullptr, Result::Status::AlreadyCurrent, 0},
        {"downgrade", &two, one, "downgrade", {}, 0},
        {"same release, other manifest", &two, otherTwo, "same_release_different_digest", {}, 0},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const fs::path root = dir / "store";
        if (row.active) installDirectly(root, policy, *row.active, dir.path());
        const std::string stateBefore = stateOf(root);
        serve(row.served);
        const std::size_t requestsBefore = fileRequests();
        if (row.code) {
            EXPECT_CODE(fetch(root), row.code);
            EXPECT_EQ(stateOf(root), stateBefore);
        } else {
            const Result result = fetch(root);
            EXPECT_EQ(result.status, row.status);
            EXPECT_EQ(result.release, row.served.number);
            EXPECT_EQ(result.manifestDigest, row.served.digest);
            const Result active = update::Installer(root, policy).readActive(wallClock());
            EXPECT_EQ(active.manifestDigest, row.served.digest);
            EXPECT_EQ(active.directory, result.directory);
            for (const auto& [path, contents] : row.served.files)
                EXPECT_EQ(readFile(result.directory / path), contents) << path;
        }
        EXPECT_EQ(fileRequests() - requestsBefore, row.fileRequests);
        EXPECT_TRUE(fetchStages(root).empty());
    }
}

// A release that ran out on the server is refused with "manifest_time" and
// says that it expired (the player's clock is right), whether the store is
// new or the release is the active one, served again unrenewed. Nothing is
// downloaded and the store is as it was.
TEST_F(FetchTest, AnExpiredReleaseSaysSo) {
    // Release 3, valid from two days ago until yesterday.
    const std::uint64_t issued = wallClock() - 2 * 86400;
    ManifestText text;
    text.release = "3";
    text.issued = std::to_string(issued);
    text.expires = std::to_string(issued + 86400);
    PublishedRelease expired;
    expired.number = 3;
    expired.files = releaseFiles("three");
    for (const auto& [path, contents] : expired.files) text.add(path, contents);
    expired.manifest = text.text();
    expired.signature = key.signString(expired.manifest);
    expired.digest = sha256Hex(expired.manifest);

    struct Case {
        const char* name;
        bool activeSinceItWasValid;
    };
    const Case cases[] = {{"a fresh store", false}, {"the active release", true}};
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const fs::path root = dir / "store";
        if (row.activeSinceItWasValid) {
            const fs::path payload = dir / "payload";
            for (const auto& [path, contents] : expired.files) writeFile(payload / path, contents);
            update::Installer(root, policy)
                .install(expired.manifest, expired.signatureBytes(), payload, issued + 60);
        }
        const std::string stateBefore = stateOf(root);
        serve(expired);
        const std::size_t requestsBefore = fileRequests();
        EXPECT_EQ(failureOf([&] { fetch(root); }),
                  (Failure{"manifest_time", update::Error::Detail::ManifestExpired}));
        EXPECT_EQ(stateOf(root), stateBefore);
        EXPECT_EQ(fileRequests(), requestsBefore);
    }
}

// The folders above the store root are the user's or the system's choice: a
// home behind a directory link works for every command, while the root
// itself, and anything below it, is still never reached through a link.
TEST_F(FetchTest, FoldersAboveTheRootMayBeLinks) {
#ifdef _WIN32
    GTEST_SKIP() << "Wine makes no directory links; Windows resolves a junction above the "
                    "root as it opens the folder above it, as this test shows on Linux";
#endif
    TempDir dir;
    fs::create_directories(dir / "disk/home");
    fs::create_directory_symlink(dir / "disk/home", dir / "home");
    serve(two);
    const fs::path root = dir / "home/store";
    EXPECT_EQ(fetch(root).release, two.number);
    EXPECT_EQ(fetch(root).status, Result::Status::AlreadyCurrent);
    EXPECT_EQ(update::Installer(root, policy).readActive(wallClock()).release, two.number);
    EXPECT_EQ(readFile(dir / "disk/home/store/state-v1").empty(), false);
    // the root as a link stays refused
    fs::create_directory_symlink(dir / "disk/home/store", dir / "linked-store");
    EXPECT_CODE(fetch(dir / "linked-store"), "fetch_reparse");
    EXPECT_CODE(update::Installer(dir / "linked-store", policy).readActive(wallClock()),
                "reparse_point");
}

// A root that exists but cannot hold a store is refused before anything is
// downloaded for it, with the code the store's own walk gives.
TEST_F(FetchTest, UnusableRootIsRefusedBeforeAnyDownload) {
    TempDir dir;
    writeFile(dir / "file", "not a directory");
    serve(two);
    const std::size_t before = server.requests().size();
    EXPECT_CODE(fetch(dir / "file"), "fetch_directory");
    EXPECT_EQ(server.requests().size(), before);
}

// The fetch looks for the state in the store's normal-form root: a root
// spelled through a missing directory and ".." still finds the store current
// and downloads nothing but its metadata.
TEST_F(FetchTest, CurrentStoreUnderAnUnnormalisedRoot) {
    TempDir dir;
    installDirectly(dir / "A/store", policy, two, dir.path());
    serve(two);
    const Result result = fetch(dir / "A/x/../store");
    EXPECT_EQ(result.status, Result::Status::AlreadyCurrent);
    EXPECT_EQ(result.directory,
              update::platform::nativePath(dir / "A/store/releases" / ("2-" + two.digest)));
    EXPECT_EQ(server.requests(),
              (std::vector<std::string>{"/rel/release.manifest", signatureUrl(two)}));
    EXPECT_FALSE(fs::exists(dir / "A/x"));
    EXPECT_TRUE(fetchStages(dir / "A/store").empty());
}

// Every case with the spoiled file in flight beside others that are still
// arriving: the failure ends them all, and every connection is closed.
TEST_F(FetchTest, HostileServerLeavesNothingBehind) {
    struct Case {
        const char* name;
        std::function<void(LoopbackServer&)> spoil;
        const char* code;
        std::int32_t requestTimeoutMs = 10000;
    };
    Files files = releaseFiles("two");
    for (int i = 0; i < 10; ++i)
        files.push_back({"data/slow-" + std::to_string(i) + ".bin", std::string(1024, 'a' + i)});
    const PublishedRelease crowd = makeRelease(key, 2, files);
    const std::string client = fileUrl(crowd, "pellgard_gl_x64.exe");
    const std::string& clientBytes = crowd.files[0].second;
    // The signature under both its names.
    const auto signature = [&](LoopbackServer& s, const Reply& reply) {
        s.route("/rel/release.signature", reply);
        s.route(signatureUrl(crowd), reply);
    };
    const Case cases[] = {
        // Metadata
        {"manifest one byte over the limit",
         [&](LoopbackServer& s) {
             s.route("/rel/release.manifest", ok(std::string(update::maxManifestBytes + 1, 'x')));
         },
         "http_body_limit"},
        {"manifest of exactly the limit reaches verification",
         [&](LoopbackServer& s) {
             const std::string manifest(update::maxManifestBytes, 'x');
             s.route("/rel/release.manifest", ok(manifest));
             s.route("/rel/release.signature", ok(key.signString(manifest)));
         },
         "format_line"},
        {"signature of 63 bytes",
         [&](LoopbackServer& s) { signature(s, ok(std::string(63, 's'))); }, "signature_length"},
        {"signature of 65 bytes",
         [&](LoopbackServer& s) { signature(s, ok(std::string(65, 's'))); }, "http_body_limit"},
        {"manifest missing",
         [&](LoopbackServer& s) { s.route("/rel/release.manifest", replyWith("404 Not Found", "")); },
         "http_status"},
        // Release files
        {"file one byte short",
         [&](LoopbackServer& s) { s.route(client, ok(clientBytes.substr(1))); }, "http_file_size"},
        {"file one byte long",
         [&](LoopbackServer& s) { s.route(client, ok(clientBytes + "!")); }, "http_body_limit"},
        {"file of the right size with other bytes",
         [&](LoopbackServer& s) {
             std::string changed = clientBytes;
             changed[0] ^= 1;
             s.route(client, ok(changed));
         },
         "file_hash"},
        {"file redirected",
         [&](LoopbackServer& s) {
             s.route(client, replyWith("302 Found", "",
                                              "Location: " + s.origin() + "/copy\r\n"));
             s.route("/copy", ok(clientBytes));
         },
         "http_status"},
        {"file trickles below the minimum rate",
         [&](LoopbackServer& s) {
             Reply slow = ok(clientBytes);
             slow.trickle = 100ms;
             s.route(client, slow);
         },
         "http_timeout", 300},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const fs::path root = dir / "store";
        serve(crowd);
        for (const auto& [path, contents] : crowd.files) {
            if (!path.starts_with("data/slow-")) continue;
            Reply slow = kept(ok(contents));
            slow.trickle = 20ms;
            slow.piece = 64;
            server.route(fileUrl(crowd, path), slow);
        }
        row.spoil(server);
        source.requestTimeoutMs = row.requestTimeoutMs;
        EXPECT_CODE(fetch(root), row.code);
        EXPECT_TRUE(onlyResumableArea(root, crowd));
        EXPECT_EQ(stateOf(root), "");
        EXPECT_TRUE(server.allClosed());
    }
    EXPECT_EQ(server.requestCount("/copy"), 0u) << "a redirect was followed";
}

TEST_F(FetchTest, BaseUrls) {
    struct Case {
        const char* name;
        std::string url;
        const char* code;       // nullptr: accepted as canonical
        std::string canonical;  // empty: the url itself
        bool loopback = true;
        std::int32_t timeout = 10000;
    };
    const std::string port = std::to_string(server.port());
    const std::string longPath(2048 - std::string("https://updates.example/").size() - 1, 'a');
    const Case cases[] = {
        // Accepted
        {"https with a port", "https://updates.example:8443/client/", nullptr, ""},
        {"dot segments resolved", "https://updates.example/a/../client/", nullptr,
         "https://updates.example/client/"},
        {"loopback http", "http://127.0.0.1:" + port + "/rel/", nullptr, ""},
        {"2048 bytes", "https://updates.example/" + longPath + "/", nullptr, ""},
        {"time-out of 1 ms", "https://updates.example/client/", nullptr, "", true, 1},
        {"time-out of 120000 ms", "https://updates.example/client/", nullptr, "", true, 120000},
        // Not configured, bad time-out
        {"empty", "", "http_not_configured", ""},
        {"2049 bytes", "https://updates.example/" + longPath + "a/", "http_not_configured", ""},
        {"zero byte", std::string("https://updates.example/\0/", 26), "http_not_configured", ""},
        {"time-out of 0 ms", "https://updates.example/client/", "http_timeout_policy", "", true, 0},
        {"time-out of 120001 ms", "https://updates.example/client/", "http_timeout_policy", "",
         true, 120001},
        // Malformed
        {"no scheme", "updates.example/client/", "http_base_url", ""},
        {"path without final slash", "https://updates.example/client", "http_base_url", ""},
        {"query", "https://updates.example/client/?channel=x", "http_base_url", ""},
        {"fragment", "https://updates.example/client/#top", "http_base_url", ""},
        {"user", "https://someone@updates.example/client/", "http_base_url", ""},
        {"user and password", "https://someone:secret@updates.example/client/", "http_base_url", ""},
        // Not https
        {"loopback http without the test switch", "http://127.0.0.1:" + port + "/rel/",
         "http_https_required", "", false},
        {"localhost by name", "http://localhost:" + port + "/rel/", "http_https_required", ""},
        {"other loopback address", "http://127.0.0.2:" + port + "/rel/", "http_https_required", ""},
        {"IPv6 loopback", "http://[::1]:" + port + "/rel/", "http_https_required", ""},
        {"other scheme", "ftp://127.0.0.1/rel/", "http_https_required", ""},
        {"scheme judged before the path", "http://localhost/rel", "http_https_required", ""},
    };
    serve(two);
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const HttpSource from{row.url, row.loopback, row.timeout};
        if (!row.code) {
            update::fetch::CurlGlobal global;
            EXPECT_EQ(update::fetch::baseUrl(from),
                      row.canonical.empty() ? row.url : row.canonical);
            continue;
        }
        TempDir dir;
        EXPECT_CODE(update::fetchAndInstall(dir / "store", policy, from), row.code);
        EXPECT_TRUE(server.requests().empty());
        EXPECT_TRUE(fetchStages(dir / "store").empty());
    }
}

// ---------------------------------------------------------------------------
// Progress and cancellation.

std::string describe(const FetchProgress& p) {
    std::ostringstream out;
    out << "report phase=" << static_cast<int>(p.phase) << " release=" << p.release
        << " received=" << p.receivedBytes << "/" << p.totalBytes << " files=" << p.completedFiles
        << "/" << p.totalFiles << " cancellable=" << p.cancellable;
    return out.str();
}

bool same(const FetchProgress& a, const FetchProgress& b) { return describe(a) == describe(b); }

// What the hooks saw, in order. isCancelled answers true from call number
// cancelFrom on.
struct Recorder {
    struct Event {
        bool poll;
        FetchProgress progress;
    };
    std::vector<Event> events;
    std::size_t polls = 0;
    std::size_t cancelFrom = static_cast<std::size_t>(-1);

    FetchControls controls() {
        return {[this](const FetchProgress& p) { events.push_back({false, p}); },
                [this] {
                    events.push_back({true, {}});
                    return ++polls >= cancelFrom;
                },
                {}};
    }
};

// The expected schedule. A download is a poll, any number of transfer
// reports (each a poll and a copy of the record, plus at most `size` bytes of
// the current file), and a poll. The release files download several at a
// time: polls, transfer reports (counting the bytes of every file in flight)
// and one report per file as it completes, in any order of completion.
class Schedule {
public:
    FetchProgress p;

    void poll() { steps_.push_back({Kind::Poll, p, 0}); }
    void report() { steps_.push_back({Kind::Report, p, 0}); }
    void download(std::uint64_t size) {
        poll();
        steps_.push_back({Kind::Transfers, p, size});
        poll();
    }
    void files(const std::vector<std::uint64_t>& sizes) {
        steps_.push_back({Kind::Files, p, 0, sizes});
        for (const std::uint64_t size : sizes) p.receivedBytes += size;
        p.completedFiles += sizes.size();
    }
    std::size_t polls() const {
        std::size_t count = 0;
        // Each file is polled at least before its request and when it ends.
        for (const Step& step : steps_)
            count += step.kind == Kind::Poll ? 1 : step.kind == Kind::Files ? 2 * step.sizes.size() : 0;
        return count;
    }

    // Empty when the events follow the schedule, else what went wrong.
    std::string mismatch(const std::vector<Recorder::Event>& events) const {
        std::size_t at = 0;
        auto seen = [&](std::size_t i) {
            return i >= events.size() ? std::string("nothing")
                   : events[i].poll   ? std::string("poll")
                                      : describe(events[i].progress);
        };
        for (std::size_t s = 0; s < steps_.size(); ++s) {
            const Step& step = steps_[s];
            const std::string where = "step " + std::to_string(s) + ", event " +
                                      std::to_string(at) + ": ";
            if (step.kind == Kind::Files) {
                if (const std::string wrong = files(events, at, step); !wrong.empty())
                    return where + wrong;
            } else if (step.kind == Kind::Transfers) {
                while (at + 1 < events.size() && events[at].poll && !events[at + 1].poll &&
                       transfer(events[at + 1].progress, step))
                    at += 2;
            } else if (step.kind == Kind::Poll) {
                if (at >= events.size() || !events[at].poll)
                    return where + "expected poll, saw " + seen(at);
                ++at;
            } else {
                if (at >= events.size() || events[at].poll || !same(events[at].progress, step.p))
                    return where + "expected " + describe(step.p) + ", saw " + seen(at);
                ++at;
            }
        }
        return at == events.size() ? "" : "unexpected " + seen(at);
    }

private:
    enum class Kind { Poll, Report, Transfers, Files };
    struct Step {
        Kind kind;
        FetchProgress p;
        std::uint64_t size;
        std::vector<std::uint64_t> sizes = {};
    };
    // Consumes the events of the files step: every file reported complete
    // exactly once, each transfer report right after a poll and within the
    // bytes of the files not yet complete.
    static std::string files(const std::vector<Recorder::Event>& events, std::size_t& at,
                             const Step& step) {
        FetchProgress stored = step.p;
        std::vector<std::uint64_t> left = step.sizes;
        std::uint64_t inFlight = 0;
        for (const std::uint64_t size : left) inFlight += size;
        for (; at < events.size(); ++at) {
            const Recorder::Event& event = events[at];
            if (event.poll) continue;
            const FetchProgress& seen = event.progress;
            if (seen.phase != FetchPhase::Downloading) break;
            FetchProgress expected = stored;
            if (seen.completedFiles == stored.completedFiles + 1) {
                const auto done = std::find(left.begin(), left.end(),
                                            seen.receivedBytes - stored.receivedBytes);
                if (done == left.end()) return "no file of that size: " + describe(seen);
                inFlight -= *done;
                left.erase(done);
                stored.receivedBytes = seen.receivedBytes;
                ++stored.completedFiles;
                if (!same(seen, stored)) return "file report " + describe(seen);
                continue;
            }
            if (at == 0 || !events[at - 1].poll) return "report without a poll " + describe(seen);
            expected.receivedBytes = seen.receivedBytes;
            if (!same(seen, expected) || seen.receivedBytes < stored.receivedBytes ||
                seen.receivedBytes > stored.receivedBytes + inFlight)
                return "transfer report " + describe(seen);
        }
        if (!left.empty()) return std::to_string(left.size()) + " files never reported";
        return "";
    }
    static bool transfer(const FetchProgress& seen, const Step& step) {
        if (seen.receivedBytes < step.p.receivedBytes ||
            seen.receivedBytes > step.p.receivedBytes + step.size)
            return false;
        FetchProgress expected = step.p;
        expected.receivedBytes = seen.receivedBytes;
        return same(seen, expected);
    }
    std::vector<Step> steps_;
};

// The schedule of a fetch of `served` into a store whose active release is
// `active` (which must exist).
Schedule scheduleFor(const PublishedRelease& served, const PublishedRelease& active) {
    Schedule s;
    s.poll();
    s.report();
    s.download(0);  // manifest
    s.download(0);  // signature
    s.p.phase = FetchPhase::VerifyingMetadata;
    s.report();
    s.poll();
    s.p.release = served.number;
    s.p.totalFiles = served.files.size();
    for (const auto& file : served.files) s.p.totalBytes += file.second.size();
    s.p.phase = FetchPhase::VerifyingActive;
    s.report();
    s.poll();
    s.poll();  // after reading the active release
    if (served.digest == active.digest) {
        s.p.phase = FetchPhase::Complete;
        s.p.cancellable = false;
        s.report();
        s.poll();
        return s;
    }
    s.poll();
    s.p.phase = FetchPhase::Downloading;
    s.report();
    std::vector<std::uint64_t> sizes;
    for (const auto& file : served.files) sizes.push_back(file.second.size());
    s.files(sizes);
    s.p.phase = FetchPhase::Installing;
    s.p.cancellable = false;
    s.report();
    s.poll();
    s.p.phase = FetchPhase::VerifyingInstalled;
    s.report();
    s.p.phase = FetchPhase::Complete;
    s.report();
    return s;
}

struct ScheduleCase {
    const char* name;
    bool update;  // else the served release is already active
};
const ScheduleCase scheduleCases[] = {{"update", true}, {"already current", false}};

TEST_F(FetchTest, ReportsFollowTheSchedule) {
    for (const ScheduleCase& row : scheduleCases) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const fs::path root = dir / "store";
        const PublishedRelease& served = activeOneServing(root, dir, row.update);
        Recorder recorder;
        fetch(root, recorder.controls());
        EXPECT_EQ(scheduleFor(served, one).mismatch(recorder.events), "");
    }
}

// isCancelled answers true from its k-th call on, for every k until a fetch
// completes: each earlier fetch ends with Cancelled and leaves the store and
// the root as they were. Transfer reports add polls of their own, so every
// scheduled poll is reached by some k.
TEST_F(FetchTest, CancellationAtEveryPoll) {
    for (const ScheduleCase& row : scheduleCases) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const fs::path root = dir / "store";
        const PublishedRelease& served = activeOneServing(root, dir, row.update);
        const std::string stateBefore = stateOf(root);
        std::size_t cancelledRuns = 0;
        for (std::size_t k = 1;; ++k) {
            SCOPED_TRACE("cancelled from poll " + std::to_string(k));
            ASSERT_LT(k, 10000u);
            const std::size_t requestsBefore = server.requests().size();
            Recorder recorder;
            recorder.cancelFrom = k;
            try {
                fetch(root, recorder.controls());
                break;
            } catch (const Cancelled&) {
                ++cancelledRuns;
            }
            if (k == 1) {  // the first poll comes before any report or request
                EXPECT_EQ(recorder.events.size(), 1u);
                EXPECT_EQ(server.requests().size(), requestsBefore);
            }
            ASSERT_EQ(stateOf(root), stateBefore);
            ASSERT_TRUE(onlyResumableArea(root, served));
        }
        EXPECT_GE(cancelledRuns, scheduleFor(served, one).polls());
        EXPECT_EQ(update::Installer(root, policy).readActive(wallClock()).manifestDigest,
                  served.digest);
    }
}

// A request to cancel made while a given report is delivered is honoured at
// the next poll; after the poll that follows "Installing" nothing polls any
// more, so a later request is never seen.
TEST_F(FetchTest, CancellationRequestedAtEachReport) {
    struct Case {
        const char* name;
        bool update;
        FetchPhase requestAt;
        bool cancelled;
    };
    const Case cases[] = {
        {"metadata", true, FetchPhase::Metadata, true},
        {"verifying metadata", true, FetchPhase::VerifyingMetadata, true},
        {"verifying active", true, FetchPhase::VerifyingActive, true},
        {"downloading", true, FetchPhase::Downloading, true},
        {"installing", true, FetchPhase::Installing, true},
        {"verifying installed", true, FetchPhase::VerifyingInstalled, false},
        {"complete, already current", false, FetchPhase::Complete, true},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const fs::path root = dir / "store";
        const PublishedRelease& served = activeOneServing(root, dir, row.update);
        const std::string stateBefore = stateOf(root);
        bool requested = false;
        FetchControls controls;
        controls.onProgress = [&](const FetchProgress& p) {
            if (p.phase == row.requestAt) requested = true;
        };
        controls.isCancelled = [&] { return requested; };
        if (row.cancelled) {
            EXPECT_CODE(fetch(root, controls), "update_cancelled");
            EXPECT_EQ(stateOf(root), stateBefore);
        } else {
            EXPECT_EQ(fetch(root, controls).manifestDigest, served.digest);
        }
        EXPECT_TRUE(requested);
        EXPECT_TRUE(onlyResumableArea(root, served));
    }
}

// A hook that throws never changes the fetch beyond what it is documented
// to mean, and what it threw reaches the diagnostics hook, on the calling
// thread.
TEST_F(FetchTest, ThrowingHooks) {
    struct Case {
        const char* name;
        FetchControls controls;
        const char* code;  // nullptr: installs
        bool contacted;
        const char* diagnostic;
    };
    const Case cases[] = {
        {"isCancelled throws", {nullptr, []() -> bool { throw std::runtime_error("hook"); }, {}},
         "update_cancelled", false, "cancellation hook: hook"},
        {"onProgress throws on every call",
         {[](const FetchProgress&) { throw std::runtime_error("observer"); }, nullptr, {}}, nullptr,
         true, "progress hook: observer"},
    };
    serve(two);
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const std::size_t before = server.requests().size();
        std::vector<std::string> texts;
        bool elsewhere = false;
        FetchControls controls = row.controls;
        controls.onDiagnostic = [&, caller = std::this_thread::get_id()](std::string_view text) {
            elsewhere = elsewhere || std::this_thread::get_id() != caller;
            texts.emplace_back(text);
            throw std::runtime_error("a diagnostics hook that throws is ignored");
        };
        if (row.code) {
            EXPECT_CODE(fetch(dir / "store", controls), row.code);
        } else {
            EXPECT_EQ(fetch(dir / "store", controls).manifestDigest, two.digest);
        }
        EXPECT_EQ(server.requests().size() > before, row.contacted);
        EXPECT_FALSE(elsewhere);
        EXPECT_NE(std::find(texts.begin(), texts.end(), row.diagnostic), texts.end())
            << ::testing::PrintToString(texts);
    }
}

// The installer judges the root and the policy before the first poll, so a
// broken policy is reported as such even when cancelled from the start.
TEST_F(FetchTest, InvalidPolicyComesBeforeCancellation) {
    TempDir dir;
    Policy broken = policy;
    broken.keys.clear();
    FetchControls controls;
    controls.isCancelled = [] { return true; };
    try {
        update::fetchAndInstall(dir / "store", broken, source, controls);
        ADD_FAILURE() << "accepted";
    } catch (const update::Error& error) {
        EXPECT_STRNE(error.what(), "update_cancelled");
    }
    EXPECT_TRUE(server.requests().empty());
}

// The fetch holds the store lock from reading the active release back to its
// own read-back: another install in between is refused at once, and the
// fetch's release is the one active.
TEST_F(FetchTest, NoOtherInstallWhileTheFetchRuns) {
    TempDir dir;
    const fs::path root = dir / "store";
    const PublishedRelease three = makeRelease(key, 3, releaseFiles("three"));
    serve(two);
    std::vector<std::string> refusals;
    FetchControls controls;
    controls.onProgress = [&](const FetchProgress& p) {
        if (p.phase != FetchPhase::Downloading && p.phase != FetchPhase::VerifyingInstalled)
            return;
        try {
            installDirectly(root, policy, three, dir.path());
        } catch (const update::Error& error) {
            refusals.push_back(error.what());
        }
    };
    EXPECT_EQ(fetch(root, controls).release, 2u);
    EXPECT_FALSE(refusals.empty());
    for (const std::string& code : refusals) EXPECT_EQ(code, "file_open_or_lock");
    EXPECT_EQ(update::Installer(root, policy).readActive(wallClock()).release, 2u);
    EXPECT_TRUE(fetchStages(root).empty());
}

}  // namespace
}  // namespace kelvaris::testing
