// The fetch and start commands as real processes against a real static HTTP
// server on 127.0.0.1, at the port compiled into the test program.
// POSIX processes; the bootstrap's Windows process tests are bootstrap_windows_test.cpp.
#ifndef _WIN32
#include "tool/tool_test_support.hpp"

#include "fetch/loopback_server.hpp"

namespace kelvaris::testing {
namespace {

// Publishes signed releases, runs the fetch and start commands against them over HTTP, and checks
// the receipt, the launched client's own line and the store left behind. A release's files reach
// the program either from the served folder through StaticServer or from routes set on a
// LoopbackServer, which can answer differently by query or play several mirrors. Each test gets a
// fresh fixture and so its own temporary store, but the compiled port is shared, which is why the
// tests that open a LoopbackServer take a file lock first. Within a test, successive runs share
// one store, and the order of the steps matters.
class BootstrapRemote : public ::testing::Test {
protected:
    // Declared first because served and base are initialised from it, and members are initialised
    // in order of declaration.
    TempDir dir;
    CompiledKey key;
    const fs::path served = dir / "www";
    // Where the compiled base URL's path "/client-updates/playtest/" lands.
    const fs::path base = served / "client-updates" / "playtest";

    // Creates the whole served tree before the test body, so a server can start on it before
    // anything is published, as the fetch test does.
    void SetUp() override { fs::create_directories(base); }

    // Points the data folder into the temporary directory, so start works on playerRoot() and not
    // on the real user's store.
    RunOptions player() const {
        RunOptions options;
        options.environment["XDG_DATA_HOME"] = (dir / "data").string();
        return options;
    }

    // Must match the folders that start itself adds below the data folder, since the tests read
    // and damage files there directly.
    fs::path playerRoot() const { return dir / "data" / "DruneClient" / "Playtest"; }

    // The line the client script prints, which proves which release directory it ran in: release 4
    // gives a path ending in "releases/4-" and its digest. The root must exist by now, because
    // fs::canonical throws on a missing path; it resolves links as the client's working directory
    // does.
    std::string clientLine(const fs::path& root, const Release& release) const {
        return "client cwd=" +
               (fs::canonical(root) / "releases" /
                (std::to_string(release.number) + "-" + release.digest))
                   .string() +
               " args=0\n";
    }
};

TEST_F(BootstrapRemote, FetchPrintsTheReceiptOfTheCurrentReleaseAndNeverLaunches) {
    const Release first(1, {{"pellgard.exe", clientScript(0)}, {"data/a b.txt", "one"}}, key);
    const Release second(2, {{"pellgard.exe", clientScript(0)}, {"data/a b.txt", "two"}}, key);
    const fs::path root = dir / "store";
    StaticServer server(served);

    // A null published leaves the served folder as the step before left it.
    struct Step {
        const char* name;
        const Release* published;
        const Release* expected;
    };
    // The order matters, as the steps share one store: the second finds release 1 active and must
    // still print its receipt, and the third replaces it.
    const std::vector<Step> steps = {
        {"a fresh store gets release 1", &first, &first},
        {"release 1 again is already current", nullptr, &first},
        {"release 2 replaces it", &second, &second},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.published) step.published->publish(base);
        const Outcome outcome = runProgram(testProgram, {"fetch", root.string()});
        EXPECT_EQ(outcome.exitCode, 0);
        // The exact match also proves that nothing was launched, since a client would have added
        // its own line.
        EXPECT_EQ(outcome.out, step.expected->receipt());
        EXPECT_EQ(outcome.err, "");
    }
    // Asks the store itself, so the receipt of release 2 reflects what was recorded and not only
    // what fetch printed.
    EXPECT_EQ(runProgram(testProgram, {"active", root.string()}).out, second.receipt());
}

TEST_F(BootstrapRemote, StartUpdatesConfirmsAndLaunchesButNeverWithoutTheServer) {
    const Release release(4, {{"pellgard.exe", clientScript(3)}, {"bin/x.dll", "x"}}, key);
    release.publish(base);
    StaticServer server(served);

    // Both rounds use the same data folder: the first installs the release, the second finds it
    // installed, and the output must be the same.
    for (const auto& arguments : {std::vector<std::string>{}, std::vector<std::string>{"start"}}) {
        SCOPED_TRACE(arguments.empty() ? "no arguments" : "start");
        const Outcome outcome = runProgram(testProgram, arguments, player());
        // The client exited 3: the bootstrap exits 1.
        EXPECT_EQ(outcome.exitCode, 1);
        EXPECT_EQ(outcome.out, release.receipt() + clientLine(playerRoot(), release));
        EXPECT_EQ(outcome.err, "");
    }

    // Release 4 is installed and could run, yet start must refuse when it cannot ask the server.
    server.stop();
    const Outcome offline = runProgram(testProgram, {}, player());
    EXPECT_EQ(offline.exitCode, 2);
    EXPECT_EQ(offline.out, "");  // no receipt, no client
    EXPECT_EQ(offline.err, reject("http_transfer"));
}

// A state file that holds no state record: the maintainer's commands
// report it and leave it as it is; start sets it aside, rebuilds the state
// from the release directory that verifies and launches its client.
TEST_F(BootstrapRemote, StartHealsADamagedStateFileTheOtherCommandsReportIt) {
    const Release release(4, {{"pellgard.exe", clientScript(0)}, {"bin/x.dll", "x"}}, key);
    release.publish(base);
    StaticServer server(served);
    // Installs the release first, so that a verified release directory exists for start to rebuild
    // the state from.
    ASSERT_EQ(runProgram(testProgram, {}, player()).exitCode, 0);
    const fs::path root = playerRoot();
    const std::string garbage = "not a state\n";
    writeFile(root / "state-v1", garbage);

    // Fetch is included although the server is up and could supply the release: it too must stop
    // at the damaged state.
    for (const char* command : {"active", "launch", "fetch"}) {
        SCOPED_TRACE(command);
        const Outcome outcome = runProgram(testProgram, {command, root.string()});
        EXPECT_EQ(outcome.exitCode, 2);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, reject("state_format"));
        // Checked after each command, since a repair by one of them would hide the damage from the
        // next.
        EXPECT_EQ(readFile(root / "state-v1"), garbage);
    }
    const Outcome started = runProgram(testProgram, {"start"}, player());
    EXPECT_EQ(started.exitCode, 0);
    EXPECT_EQ(started.out, release.receipt() + clientLine(root, release));
    EXPECT_EQ(started.err, "");
    // The damaged bytes are kept under another name, not discarded.
    EXPECT_EQ(readFile(root / "state-v1.damaged"), garbage);
    EXPECT_EQ(runProgram(testProgram, {"active", root.string()}).out, release.receipt());
}

// start behind a caching edge, played by the scripted server at the compiled
// port: the fixed names answer what the edge holds, a request with a query
// what the origin serves (release 6, without signatures/). The player gets
// release 6 launched, never a refusal.
TEST_F(BootstrapRemote, StartBehindAStaleEdgeLaunchesTheOriginsRelease) {
    const Release five(5, {{"pellgard.exe", clientScript(0)}, {"data/a.txt", "five"}}, key);
    const Release six(6, {{"pellgard.exe", clientScript(0)}, {"data/a.txt", "six"}}, key);
    // The port is fixed at compile time, so test processes running side by side would collide on
    // it. The exclusive lock makes this one wait until any other holder lets go.
    const int lock = ::open(KELVARIS_TEST_SERVER_LOCK, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_TRUE(lock >= 0 && flock(lock, LOCK_EX) == 0);
    {
        // The inner scope destroys the server, and with it frees the port, before the lock is
        // closed.
        LoopbackServer server(StaticServer::port);
        const std::string base = "/client-updates/playtest/";
        // The files of both releases are served, so choosing release 5 by mistake would show as a
        // wrong receipt and not as a failed download.
        for (const Release* release : {&five, &six})
            for (const auto& [path, bytes] : release->files)
                server.route(base + "releases/" + std::to_string(release->number) + "-" +
                                 release->digest + "/" + path,
                             ok(bytes));
        struct Step {
            const char* name;
            std::string manifest, signature;  // what the edge holds
        };
        // The first step mixes two releases, so the signature does not fit the manifest; the
        // second is a matching pair that is merely older than the active release. The second
        // relies on the first having installed release 6.
        const std::vector<Step> steps = {
            {"a fresh store, release 5's manifest with release 6's signature", five.manifest,
             six.signature},
            {"release 6 active, the edge still holds release 5", five.manifest, five.signature},
        };
        for (const Step& step : steps) {
            SCOPED_TRACE(step.name);
            const auto name = [&](const std::string& path, const std::string& edge,
                                  const std::string& origin) {
                // Captures by copy, because the handler answers requests after this call has
                // returned and its reference parameters are gone.
                server.handle(path, [=](const Request& request) {
                    // A request without a query gets the edge's copy, one with a query the
                    // origin's, so release 6 is found only by asking again with a query.
                    return ok(request.query.empty() ? edge : origin);
                });
            };
            name(base + "release.manifest", step.manifest, six.manifest);
            name(base + "release.signature", step.signature, six.signature);
            const Outcome outcome = runProgram(testProgram, {}, player());
            EXPECT_EQ(outcome.exitCode, 0);
            EXPECT_EQ(outcome.out, six.receipt() + clientLine(playerRoot(), six));
            EXPECT_EQ(outcome.err, "");
        }
    }
    ::close(lock);
}

// A build with two mirrors: with the primary down and the first mirror
// stale (release 4 below the active 5), the player updates from the second,
// and the receipt names it.
TEST_F(BootstrapRemote, StartUpdatesFromTheThirdServerWhenThePrimaryIsDownAndTheSecondStale) {
    const Release four(4, {{"pellgard.exe", clientScript(0)}, {"data/a.txt", "four"}}, key);
    const Release five(5, {{"pellgard.exe", clientScript(0)}, {"data/a.txt", "five"}}, key);
    const Release six(6, {{"pellgard.exe", clientScript(0)}, {"data/a.txt", "six"}}, key);
    const fs::path mirrorsProgram = KELVARIS_TEST_BOOTSTRAP_MIRRORS;
    const int lock = ::open(KELVARIS_TEST_SERVER_LOCK, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_TRUE(lock >= 0 && flock(lock, LOCK_EX) == 0);
    {
        const std::string base = "/client-updates/playtest/";
        const auto serve = [&](LoopbackServer& server, const Release& release) {
            for (const auto& [path, bytes] : release.files)
                server.route(base + "releases/" + std::to_string(release.number) + "-" +
                                 release.digest + "/" + path,
                             ok(bytes));
            server.route(base + "release.manifest", ok(release.manifest));
            server.route(base + "release.signature", ok(release.signature));
        };
        // The mirrors listen on the two ports after the primary's. They have no routes until the
        // primary is gone, so the first run can only be served by the primary.
        LoopbackServer stale(StaticServer::port + 1);
        LoopbackServer fresh(StaticServer::port + 2);
        {
            // Leaving this scope destroys the primary, which is the outage the second run meets.
            LoopbackServer primary(StaticServer::port);
            serve(primary, five);
            // Makes release 5 active, so that release 4 on the first mirror is a step back and not
            // an acceptable update.
            const Outcome first = runProgram(mirrorsProgram, {}, player());
            EXPECT_EQ(first.out, five.receipt() + clientLine(playerRoot(), five));
        }
        serve(stale, four);
        serve(fresh, six);
        const Outcome outcome = runProgram(mirrorsProgram, {}, player());
        EXPECT_EQ(outcome.exitCode, 0);
        // Built by hand because of the mirror field, which the receipt from the primary above does
        // not have. It names the server's origin followed by the base path.
        const std::string receipt = "OK release=6 manifest=" + six.digest + " mirror=" +
                                    fresh.origin() + base + "\n";
        EXPECT_EQ(outcome.out, receipt + clientLine(playerRoot(), six));
        EXPECT_EQ(outcome.err, "");
    }
    ::close(lock);
}

TEST_F(BootstrapRemote, StartNeedsAnAbsolutePrivateRootBelowTheDataFolder) {
    struct Case {
        const char* name;
        std::optional<std::string> dataHome;
        std::optional<std::string> home;
    };
    // "/" is absolute but is itself the root of the file system; the other case has no data
    // folder, so the relative HOME is what start has to go by.
    const std::vector<Case> cases = {
        {"data folder is the file-system root", "/", "/root"},
        {"relative home without a data folder", std::nullopt, "relative/home"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunOptions options;
        // An empty optional stands for a variable the program does not find in its environment,
        // which is different from one set to an empty string.
        options.environment["XDG_DATA_HOME"] = c.dataHome;
        options.environment["HOME"] = c.home;
        const Outcome outcome = runProgram(testProgram, {}, options);
        EXPECT_EQ(outcome.exitCode, 2);
        EXPECT_EQ(outcome.out, "");
        // This test starts no server, so the code also shows that the root is judged before any
        // download is tried.
        EXPECT_EQ(outcome.err, reject("player_root"));
    }
}

}  // namespace
}  // namespace kelvaris::testing

#endif  // _WIN32
