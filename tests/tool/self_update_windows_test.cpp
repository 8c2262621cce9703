// The bootstrap replacing itself in start as a Windows process, against the
// scripted HTTP server on 127.0.0.1 at the compiled port: the running
// program's file renamed aside and the new one put under its name, the new
// one doing the whole start; a new program that fails its check; a program
// too old for the newest release. What Wine cannot show (a virus scanner's
// hold, a folder the player may not write) is in docs/WINDOWS.md.
// The POSIX side is self_update_test.cpp.
#ifdef _WIN32
#include "bootstrap/bootstrap.hpp"
#include "fetch/loopback_server.hpp"
#include "platform/platform.hpp"
#include "tool/tool_test_support.hpp"

namespace kelvaris::testing {
namespace {

namespace platform = update::platform;

constexpr const char* carriedPath = "bin/kelvaris-bootstrap.exe";

class SelfUpdateWindows : public ::testing::Test {
protected:
    TempDir dir;
    CompiledKey key;
    const fs::path folder = dir / "Launcher";
    const fs::path program = folder / "kelvaris-bootstrap.exe";
    const std::string base = "/client-updates/playtest/";
    // The compiled port and the store of start (the Wine prefix's local
    // application data) are every test's: one test at a time holds them,
    // taking its turn with every other test that serves the compiled port.
    std::optional<PortTurn> turn;
    fs::path store;

    void SetUp() override {
        turn.emplace();
        store = *platform::localDataFolder() / "DruneClient" / "Playtest";
        removeStore();
        fs::create_directories(plainPath(folder));
        fs::copy_file(testProgram, plainPath(program));
    }
    void TearDown() override {
        removeStore();
        turn.reset();
    }
    // The store's release files are read-only: removed as the store removes
    // a release.
    void removeStore() const {
        if (platform::probe(store) == platform::Kind::Missing) return;
        platform::Directory::open(store.parent_path(), platform::Missing::Fail)
            .removeTree(store.filename().string());
    }

    void serve(LoopbackServer& server, const Release& release) const {
        server.route(base + "release.manifest", ok(release.manifest));
        server.route(base + "release.signature", ok(release.signature));
        server.route(base + "signatures/" + release.digest, ok(release.signature));
        for (const auto& [path, bytes] : release.files)
            server.route(base + "releases/" + std::to_string(release.number) + "-" +
                             release.digest + "/" + path,
                         ok(bytes));
    }
    Release carrying(std::uint64_t number, const fs::path& bootstrap,
                     const std::string& minimumLauncher = "1") const {
        return Release(number,
                       {{"pellgard.exe", clientScript(0)}, {carriedPath, readFile(bootstrap)}},
                       key, minimumLauncher);
    }
    std::vector<std::string> besides() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(plainPath(folder)))
            if (entry.path().filename() != program.filename())
                names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    Outcome start() const { return runProgram(program, {}); }
    static bool launchedClient(const Outcome& outcome, const Release& release) {
        return outcome.out.starts_with(release.receipt() + "client cwd=");
    }
};

TEST_F(SelfUpdateWindows, ANewBootstrapRunsTheClientAndTheOldFileGoesAtTheNextStart) {
    LoopbackServer server(KELVARIS_TEST_SERVER_PORT);
    const Release release = carrying(1, nextProgram);
    serve(server, release);

    const Outcome first = start();
    EXPECT_EQ(first.exitCode, 0) << first.err;
    EXPECT_TRUE(launchedClient(first, release)) << first.out;
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(readFile(program), readFile(nextProgram));
    EXPECT_EQ(besides(), (std::vector<std::string>{"kelvaris-bootstrap.exe.old-done",
                                                   "kelvaris-bootstrap.exe.release"}));

    const Outcome next = start();
    EXPECT_EQ(next.exitCode, 0) << next.err;
    EXPECT_TRUE(launchedClient(next, release)) << next.out;
    EXPECT_EQ(besides(), std::vector<std::string>{"kelvaris-bootstrap.exe.release"});
}

TEST_F(SelfUpdateWindows, ANewBootstrapThatFailsItsCheckIsUndone) {
    LoopbackServer server(KELVARIS_TEST_SERVER_PORT);
    const Release release = carrying(1, badKeyProgram);
    serve(server, release);
    const Outcome outcome = start();
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_TRUE(launchedClient(outcome, release)) << outcome.out;
    EXPECT_EQ(outcome.err, "LAUNCHER launcher_check: " +
                               std::string(bootstrap::playerSentence("launcher_check")) + "\n");
    EXPECT_EQ(readFile(program), readFile(testProgram));
    EXPECT_EQ(besides(), std::vector<std::string>{});
}

TEST_F(SelfUpdateWindows, ATooOldBootstrapIsMovedOnByTheReleaseItCouldNotInstall) {
    LoopbackServer server(KELVARIS_TEST_SERVER_PORT);
    const Release release = carrying(2, nextProgram, "2");
    serve(server, release);
    const Outcome outcome = start();
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_TRUE(launchedClient(outcome, release)) << outcome.out;
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(readFile(program), readFile(nextProgram));
    EXPECT_EQ(readFile(folder / "kelvaris-bootstrap.exe.release"), "2\n");
}

}  // namespace
}  // namespace kelvaris::testing

#endif  // _WIN32
