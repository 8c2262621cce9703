// What the bootstrap keeps and tells for support, as real processes against
// a scripted server on 127.0.0.1 at the compiled port: the log of each run,
// `report`, and the offline build's start.
#include "tool/tool_test_support.hpp"

#include "bootstrap/bootstrap.hpp"
#include "fetch/loopback_server.hpp"

#include <platform/platform.hpp>

#ifndef _WIN32
#include <sys/mount.h>
#endif

#include <algorithm>
#include <functional>

namespace kelvaris::testing {
namespace {

// The program with these arguments, each a path or a word.
Outcome run(const fs::path& program, const std::vector<fs::path>& arguments,
            const RunOptions& options = {}) {
#ifndef _WIN32
    std::vector<std::string> texts;
    for (const fs::path& a : arguments) texts.push_back(a.string());
#else
    std::vector<std::wstring> texts;
    for (const fs::path& a : arguments) texts.push_back(a.native());
#endif
    return runProgram(program, texts, options);
}

const std::string base = "/client-updates/playtest/";

std::string releaseUrl(const Release& release, const std::string& path) {
    return base + "releases/" + std::to_string(release.number) + "-" + release.digest + "/" + path;
}

// The release as the publisher lays it out, under the compiled base URL.
void serve(LoopbackServer& server, const Release& release) {
    server.route(base + "release.manifest", kept(ok(release.manifest)));
    server.route(base + "release.signature", kept(ok(release.signature)));
    server.route(base + "signatures/" + release.digest, kept(ok(release.signature)));
    server.route(base + "hints/" + release.digest, kept(replyWith("404 Not Found", "")));
    for (const auto& [path, bytes] : release.files)
        server.route(releaseUrl(release, path), kept(ok(bytes)));
}

// The logs of a store, oldest first, by name.
std::vector<std::string> logNames(const fs::path& root) {
    std::vector<std::string> names;
    if (!fs::is_directory(root / "logs")) return names;
    for (const auto& entry : fs::directory_iterator(root / "logs"))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string newestLog(const fs::path& root) {
    const std::vector<std::string> names = logNames(root);
    return names.empty() ? std::string() : readFile(root / "logs" / names.back());
}

bool holds(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class BootstrapSupport : public ::testing::Test {
protected:
    TempDir dir;
    CompiledKey key;
    PortTurn turn;
    const std::string origin = "http://127.0.0.1:" + std::to_string(KELVARIS_TEST_SERVER_PORT);

    Release release(std::uint64_t number, const std::string& tag) const {
        return Release(number, {{"pellgard.exe", clientScript(0)}, {"data/a.txt", tag}}, key);
    }
};

// The log of a run holds what the program is and runs on, each request, the
// refusal's code and what the library knew of it, and the final line.
TEST_F(BootstrapSupport, TheLogOfEachRunSaysWhatHappened) {
    const Release one = release(1, "one");
    struct Case {
        const char* name;
        std::function<void(LoopbackServer&)> arrange;  // null: no server at all
        std::string finalLine;
        std::vector<std::string> lines;  // parts the log holds
    };
    const std::vector<Case> cases = {
        {"a run that succeeds", [&](LoopbackServer& s) { serve(s, one); },
         "final " + one.receipt(),
         {"request metadata " + origin + base + "release.manifest status=200 bytes=" +
              std::to_string(one.manifest.size()),
          "request raw " + origin + releaseUrl(one, "data/a.txt") + " status=200 bytes=3"}},
        // Refused, one of each kind.
        {"no server", nullptr, "final REJECT http_transfer\n",
         {"request metadata " + origin + base + "release.manifest status=0 bytes=0",
          "failed=http_transfer (", "refused http_transfer"}},
        {"a status the server refuses with",
         [&](LoopbackServer& s) {
             serve(s, one);
             s.route(base + "release.manifest", replyWith("404 Not Found", ""));
         },
         "final REJECT http_status\n", {"status=404", "failed=http_status"}},
        {"a signature that does not match",
         [&](LoopbackServer& s) {
             serve(s, one);
             const Release other = release(1, "another");
             s.route(base + "signatures/" + one.digest, ok(other.signature));
         },
         "final REJECT bad_signature\n", {"refused bad_signature"}},
        {"a file that is not the listed one",
         [&](LoopbackServer& s) {
             serve(s, one);
             s.route(releaseUrl(one, "data/a.txt"), ok("owe"));
         },
         "final REJECT file_hash\n",
         {"diagnostic downloaded data/a.txt: SHA-256 " + sha256Hex("owe") + ", the manifest lists " +
              sha256Hex("one"),
          "refused file_hash"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = dir / c.name;
        std::optional<LoopbackServer> server;
        if (c.arrange) c.arrange(server.emplace(KELVARIS_TEST_SERVER_PORT));
        const Outcome outcome = run(testProgram, {"fetch", root});
        server.reset();
        const std::string log = newestLog(root);
        EXPECT_EQ(logNames(root).size(), 1u);
        for (const std::string& part :
             {std::string("kelvaris-bootstrap "), std::string("\nsystem "),
              std::string("\ncommand fetch\n"),
              "\nbase-url " + origin + base + "\n", std::string("\nfree-space-start "),
              std::string("\nfree-space-end ")})
            EXPECT_TRUE(holds(log, part)) << part << "\n" << log;
        for (const std::string& part : c.lines) EXPECT_TRUE(holds(log, part)) << part << "\n" << log;
        EXPECT_TRUE(log.ends_with(c.finalLine)) << log;
        // The program's own output is as it always was.
        const bool refused = c.finalLine.starts_with("final REJECT ");
        EXPECT_EQ(outcome.err, refused ? c.finalLine.substr(std::string("final ").size()) : "");
        EXPECT_EQ(outcome.exitCode, refused ? 2 : 0);
    }
}

// Paths are written relative to the home folder (or the data folder), so a
// pasted log names no user.
TEST_F(BootstrapSupport, ALogNamesNoUsersFolder) {
#ifndef _WIN32
    const fs::path home = dir / "home" / "player";
    RunOptions options;
    options.environment["HOME"] = home.string();
    options.environment["XDG_DATA_HOME"] = std::nullopt;
    const fs::path root = home / "store";
    const std::string shown = "\nstore ~/store\n";
#else
    // The temporary folder lies in the user's profile (under Wine
    // C:\users\NAME\Temp), or below the local data folder in it.
    const std::optional<fs::path> home = update::platform::homeFolder();
    const std::optional<fs::path> data = update::platform::localDataFolder();
    ASSERT_TRUE(home && data);
    const fs::path root = dir / "store";
    const std::string path = root.string();
    std::string shown;
    if (path.starts_with(data->string() + "\\"))
        shown = "\nstore <data>" + path.substr(data->string().size()) + "\n";
    else if (path.starts_with(home->string() + "\\"))
        shown = "\nstore ~" + path.substr(home->string().size()) + "\n";
    else
        GTEST_SKIP() << "the temporary folder " << path << " is outside the user's profile";
    const RunOptions options;
#endif
    run(testProgram, {"fetch", root}, options);
    const std::string log = newestLog(root);
    EXPECT_TRUE(holds(log, shown)) << log;
#ifndef _WIN32
    EXPECT_FALSE(holds(log, home.string())) << log;
#else
    EXPECT_FALSE(holds(log, home->string())) << log;
#endif
}

// A log folder that cannot be written leaves the run exactly as it is
// without logs: a name that is no folder, and on Linux a read-only mount.
TEST_F(BootstrapSupport, ALogThatCannotBeWrittenChangesNothing) {
    const Release one = release(1, "one");
    LoopbackServer server(KELVARIS_TEST_SERVER_PORT);
    serve(server, one);
    struct Case {
        const char* name;
        std::function<std::string(const fs::path& logs)> block;  // answers why it cannot, or ""
    };
    const std::vector<Case> cases = {
        {"logs is a file", [](const fs::path& logs) {
             writeFile(logs, "not a folder");
             return std::string();
         }},
#ifndef _WIN32
        {"logs is a read-only mount", [](const fs::path& logs) {
             fs::create_directories(logs);
             if (::geteuid() != 0) return std::string("mounting needs root");
             if (::mount("tmpfs", logs.c_str(), "tmpfs", MS_RDONLY, "size=64k") != 0)
                 return std::string("no tmpfs mount here");
             return std::string();
         }},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = dir / c.name;
        fs::create_directories(root);
        const std::string why = c.block(root / "logs");
        if (!why.empty()) {
            ADD_FAILURE() << "cannot block the log folder: " << why;
            continue;
        }
        const Outcome outcome = run(testProgram, {"fetch", root});
#ifndef _WIN32
        if (fs::is_directory(root / "logs")) ::umount2((root / "logs").c_str(), MNT_DETACH);
#endif
        EXPECT_EQ(outcome.exitCode, 0);
        EXPECT_EQ(outcome.out, one.receipt());
        EXPECT_EQ(outcome.err, "");
        EXPECT_EQ(run(testProgram, {"active", root}).out, one.receipt());
    }
}

// Ten runs are kept: the eleventh removes the oldest.
TEST_F(BootstrapSupport, TheLastTenRunsAreKept) {
    const Release one = release(1, "one");
    LoopbackServer server(KELVARIS_TEST_SERVER_PORT);
    serve(server, one);
    const fs::path root = dir / "store";
    for (int i = 0; i < 11; ++i) ASSERT_EQ(run(testProgram, {"fetch", root}).exitCode, 0);
    std::vector<std::string> expected;
    for (int i = 2; i <= 11; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "run-%010d.log", i);
        expected.push_back(name);
    }
    EXPECT_EQ(logNames(root), expected);
}

// However many requests a server makes a run take, the log keeps its bound
// and its final line.
TEST_F(BootstrapSupport, ALogStaysWithinItsBound) {
    std::vector<std::pair<std::string, std::string>> files{{"pellgard.exe", clientScript(0)}};
    // Each request's line about 400 bytes: 700 of them pass the bound.
    for (int i = 0; i < 700; ++i)
        files.emplace_back("data/" + std::to_string(i) + "-" + std::string(225, 'n'), "x");
    const Release many(1, files, key);
    LoopbackServer server(KELVARIS_TEST_SERVER_PORT);
    serve(server, many);
    const fs::path root = dir / "store";
    const Outcome outcome = run(testProgram, {"fetch", root});
    ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
    const std::string log = newestLog(root);
    EXPECT_LE(log.size(), 256u * 1024);
    EXPECT_TRUE(holds(log, " further lines dropped\n")) << log.size();
    EXPECT_TRUE(log.ends_with("final " + many.receipt()));
}

// report reads the store without the network and without changing it.
TEST_F(BootstrapSupport, ReportTellsTheStoresHealth) {
    const Release one = release(1, "one");
    const fs::path root = dir / "store";
    {
        LoopbackServer server(KELVARIS_TEST_SERVER_PORT);
        serve(server, one);
        ASSERT_EQ(run(testProgram, {"fetch", root}).exitCode, 0);
    }
    const fs::path file = root / "releases" / ("1-" + one.digest) / "data" / "a.txt";
    const auto rewrite = [&](const std::string& bytes) {
        fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
        writeFile(file, bytes);
    };
    const std::string active = "active release 1 manifest " + one.digest + "\n";
    std::optional<update::platform::File> held;  // the store's lock, as another process holds it
    struct Case {
        const char* name;
        std::function<fs::path()> arrange;  // answers the store to report on
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"a healthy store", [&] { return root; },
         {active + "files: every file verifies\n", "download area: 0 KiB (0 bytes) in 0 ",
          "last runs: 1\n", " fetch: " + one.receipt()}},
        {"a damaged file", [&] {
             rewrite("owe");
             return root;
         },
         {active + "files: damaged (file_hash)\n"}},
        {"a missing file", [&] {
             fs::remove(file);
             return root;
         },
         {active + "files: damaged (missing_file)\n"}},
        {"a store another process holds", [&] {
             held.emplace(root / "updater.lock", update::platform::File::Mode::Lock);
             return root;
         },
         {active + "files: not checked, the store is in use (file_open_or_lock)\n"}},
        {"an empty store", [&] {
             held.reset();
             fs::create_directories(dir / "empty");
             return dir / "empty";
         },
         {"not installed: no active release\n", "last runs: 0\n"}},
        {"no store", [&] { return dir / "nothing"; }, {"not installed: there is no store\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path reported = c.arrange();
        const Outcome outcome = run(testProgram, {"report", reported});
        EXPECT_EQ(outcome.exitCode, 0);
        EXPECT_EQ(outcome.err, "");
        EXPECT_TRUE(outcome.out.starts_with("kelvaris-bootstrap ")) << outcome.out;
        for (const std::string& part : c.lines)
            EXPECT_TRUE(holds(outcome.out, part)) << part << "\n" << outcome.out;
    }
    // Nothing was repaired, and report kept no log of its own.
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(logNames(root).size(), 1u);
}

// The offline build's start: with nothing from the server that reads as a
// manifest, it plays the active release once every byte of it verified and
// while its manifest is unexpired, after one line that says so; whatever
// else the server answers is refused as always. On Windows start's store is
// the user's own local data folder (the test prefix's under Wine): each test
// takes it from nothing and leaves nothing there.
class OfflineStart : public BootstrapSupport {
protected:
#ifndef _WIN32
    RunOptions player() const {
        RunOptions options;
        options.environment["XDG_DATA_HOME"] = (dir / "data").string();
        return options;
    }
    fs::path playerRoot() const { return dir / "data" / "DruneClient" / "Playtest"; }
#else
    RunOptions player() const { return {}; }
    fs::path playerRoot() const {
        return *update::platform::localDataFolder() / "DruneClient" / "Playtest";
    }
#endif
    void SetUp() override { forget(); }
    void TearDown() override { forget(); }
    // start's store removed, read-only release files included.
    void forget() const {
        const fs::path root = playerRoot();
        std::error_code ignored;
        if (!fs::exists(root, ignored)) return;
        for (auto it = fs::recursive_directory_iterator(root, ignored);
             !ignored && it != fs::recursive_directory_iterator(); it.increment(ignored))
            fs::permissions(it->path(), fs::perms::owner_write, fs::perm_options::add, ignored);
        fs::remove_all(root, ignored);
    }
    // The receipt and the client's first words: it ran.
    bool played(const Outcome& outcome, const Release& r) const {
        return outcome.out.starts_with(r.receipt() + "client cwd=");
    }
};

TEST_F(OfflineStart, PlaysTheVerifiedReleaseWhenTheServerGivesNoManifest) {
    const Release two = release(2, "two");
    {
        LoopbackServer server(KELVARIS_TEST_SERVER_PORT);
        serve(server, two);
        ASSERT_EQ(run(offlineProgram, {}, player()).exitCode, 0);
    }
    const std::string portal(300, 'p');
    struct Case {
        const char* name;
        std::function<void(LoopbackServer&)> arrange;  // null: no server
        int exitCode;
        std::string err;
        bool played;
    };
    const std::vector<Case> cases = {
        // Plays offline.
        {"no server", nullptr, 0, "OFFLINE http_transfer\n", true},
        {"a server error",
         [](LoopbackServer& s) { s.route(base + "release.manifest", replyWith("503 Busy", "")); },
         0, "OFFLINE http_status\n", true},
        {"a captive portal's page",
         [&](LoopbackServer& s) {
             s.route(base + "release.manifest", ok(portal));
             s.route(base + "signatures/" + sha256Hex(portal), ok(portal));
         },
         0, "OFFLINE http_body_limit\n", true},
        // A manifest that came is judged as always.
        {"a bad signature",
         [&](LoopbackServer& s) {
             serve(s, two);
             s.route(base + "signatures/" + two.digest, ok(release(2, "other").signature));
         },
         2, reject("bad_signature"), false},
        {"a lower release", [&](LoopbackServer& s) { serve(s, release(1, "one")); }, 2,
         reject("downgrade"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<LoopbackServer> server;
        if (c.arrange) c.arrange(server.emplace(KELVARIS_TEST_SERVER_PORT));
        const Outcome outcome = run(offlineProgram, {}, player());
        EXPECT_EQ(outcome.exitCode, c.exitCode);
        EXPECT_EQ(outcome.err, c.err);
        if (c.played)
            EXPECT_TRUE(played(outcome, two)) << outcome.out;
        else
            EXPECT_EQ(outcome.out, "");
        if (c.played) {
            const std::string line = c.err.substr(0, c.err.size() - 1);  // without its break
            const std::string receipt = two.receipt().substr(0, two.receipt().size() - 1);
            EXPECT_TRUE(holds(newestLog(playerRoot()),
                              "\nfinal " + line + ", " + receipt + ", client exit 0\n"));
        }
    }
    // The online build never plays without the server.
    const Outcome online = run(testProgram, {}, player());
    EXPECT_EQ(online.exitCode, 2);
    EXPECT_EQ(online.out, "");
    EXPECT_EQ(online.err, reject("http_transfer"));
}

TEST_F(OfflineStart, NeverPlaysWithoutAnUnexpiredVerifiedRelease) {
    struct Case {
        const char* name;
        std::function<void()> arrange;  // the store before the server goes
        std::string why;                // the log's reason not to play
    };
    const std::vector<Case> cases = {
        {"no active release", [] {}, "not_installed"},
        {"an expired active release",
         [&] {
             // Valid for five more seconds; the run after waits
             // until the clock has passed its expiry.
             ManifestText m = compiledManifest(3);
             const Release sample = release(3, "three");
             for (const auto& [path, bytes] : sample.files) m.add(path, bytes);
             const std::uint64_t expires = wallClock() + 5;
             m.expires = std::to_string(expires);
             const std::string text = m.text();
             const std::string signature = key.sign(text);
             LoopbackServer server(KELVARIS_TEST_SERVER_PORT);
             server.route(base + "release.manifest", ok(text));
             server.route(base + "signatures/" + sha256Hex(text), ok(signature));
             server.route(base + "hints/" + sha256Hex(text), replyWith("404 Not Found", ""));
             for (const auto& [path, bytes] : sample.files)
                 server.route(base + "releases/3-" + sha256Hex(text) + "/" + path, ok(bytes));
             ASSERT_EQ(run(offlineProgram, {}, player()).exitCode, 0);
             while (wallClock() <= expires) std::this_thread::sleep_for(std::chrono::milliseconds(200));
         },
         "manifest_time"},
        {"a damaged active release",
         [&] {
             const Release two = release(2, "two");
             {
                 LoopbackServer server(KELVARIS_TEST_SERVER_PORT);
                 serve(server, two);
                 ASSERT_EQ(run(offlineProgram, {}, player()).exitCode, 0);
             }
             const fs::path file =
                 playerRoot() / "releases" / ("2-" + two.digest) / "data" / "a.txt";
             fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
             writeFile(file, "owe");
         },
         "file_hash"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        forget();
        c.arrange();
        const Outcome outcome = run(offlineProgram, {}, player());
        EXPECT_EQ(outcome.exitCode, 2);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, reject("http_transfer"));
        EXPECT_TRUE(holds(newestLog(playerRoot()), "not played offline: " + c.why + "\n"));
    }
}

#ifdef _WIN32
// Started from Explorer, a refused run that kept a log names its folder and
// the report command under the player's sentence.
TEST_F(BootstrapSupport, ARefusalInAConsoleOfItsOwnNamesTheLog) {
    const fs::path console = besideThisProgram("kelvaris-test-console.exe");
    const fs::path root = dir / "store";
    const Outcome outcome =
        run(console, {"own", testProgram, "fetch", root});  // no server at the port
    EXPECT_EQ(outcome.exitCode, 2) << outcome.err;
    EXPECT_EQ(outcome.out, reject("http_transfer") +
                               std::string(bootstrap::playerSentence("http_transfer")) + "\n" +
                               bootstrap::supportSentence(root.string() + "\\logs") +
                               "\nPress any key to close\n(a key was pressed while it waited)\n");
    EXPECT_EQ(logNames(root).size(), 1u);
}
#endif

}  // namespace
}  // namespace kelvaris::testing
