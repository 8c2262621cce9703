// The bootstrap replacing itself in start, as real processes against a real
// HTTP server on 127.0.0.1: two builds of the test bootstrap that differ in
// their launcher version (the old one placed in a folder of the test's own,
// the new one carried by the release), the client telling which program
// launched it.
// POSIX processes; the Windows side is bootstrap_windows_test.cpp.
#ifndef _WIN32
#include "bootstrap/bootstrap.hpp"
#include "tool/tool_test_support.hpp"

#include <sys/mount.h>

#include <future>
#include <thread>

namespace kelvaris::testing {
namespace {

constexpr const char* carriedPath = "bin/kelvaris-bootstrap.exe";

// A read-only bind mount of a folder over itself for the life of the object
// (the tests run as root, so permissions alone would prove nothing); none
// where the system refuses the mount.
class ReadOnlyMount {
public:
    explicit ReadOnlyMount(const fs::path& folder) : folder_(folder) {
        if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) return;
        mounted_ = true;
        if (::mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) !=
            0)
            readOnly_ = false;
    }
    ~ReadOnlyMount() {
        if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    }
    ReadOnlyMount(const ReadOnlyMount&) = delete;
    ReadOnlyMount& operator=(const ReadOnlyMount&) = delete;
    bool active() const { return mounted_ && readOnly_; }

private:
    fs::path folder_;
    bool mounted_ = false;
    bool readOnly_ = true;
};

class SelfUpdate : public ::testing::Test {
protected:
    TempDir dir;
    CompiledKey key;
    const fs::path served = dir / "www";
    const fs::path base = served / "client-updates" / "playtest";
    // Where the player installed the launcher by hand.
    const fs::path folder = dir / "Launcher";
    const fs::path program = folder / "kelvaris-bootstrap";

    void SetUp() override {
        fs::create_directories(base);
        fs::create_directories(folder);
        fs::copy_file(testProgram, program);
        fs::permissions(program, fs::perms(0755));
    }

    RunOptions player() const {
        RunOptions options;
        options.environment["XDG_DATA_HOME"] = (dir / "data").string();
        return options;
    }
    fs::path playerRoot() const { return dir / "data" / "DruneClient" / "Playtest"; }

    // The client names the program that started it (its parent's file).
    // With `hold`: the first client that finds that file removes it, says
    // so with HOLD.started and waits for HOLD.go.
    std::string client(const fs::path& hold = {}) const {
        std::string script = "#!/bin/sh\n";
        if (!hold.empty()) {
            const std::string h = "'" + hold.string();
            script += "if rm " + h + "' 2>/dev/null; then touch " + h + ".started'; while [ ! -e " +
                      h + ".go' ]; do sleep 0.05; done; fi\n";
        }
        return script + "echo \"client parent=$(readlink /proc/$PPID/exe)\"\n";
    }
    std::string launchedBy(const fs::path& by) const {
        return "client parent=" + fs::canonical(by).string() + "\n";
    }
    Release carrying(std::uint64_t number, const fs::path& bootstrap,
                     const std::string& minimumLauncher = "1") const {
        return Release(number,
                       {{"pellgard.exe", client()}, {carriedPath, readFile(bootstrap)}}, key,
                       minimumLauncher);
    }
    Outcome start() const { return runProgram(program, {}, player()); }

    // What the folder holds besides the program, sorted.
    std::vector<std::string> besides() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path() != program) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

// The whole cycle: the old program puts the new one in its place and starts
// it, the new one runs the client; the next start removes the old file and
// finds nothing more to replace.
TEST_F(SelfUpdate, ANewBootstrapRunsTheClientAndTheOldFileGoesAtTheNextStart) {
    const Release release = carrying(1, nextProgram);
    release.publish(base);
    StaticServer server(served);

    const Outcome first = start();
    EXPECT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(first.out, release.receipt() + launchedBy(program));
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(readFile(program), readFile(nextProgram));
    EXPECT_EQ(besides(), (std::vector<std::string>{"kelvaris-bootstrap.old-done",
                                                   "kelvaris-bootstrap.release"}));
    EXPECT_EQ(readFile(folder / "kelvaris-bootstrap.old-done"), readFile(testProgram));
    EXPECT_EQ(readFile(folder / "kelvaris-bootstrap.release"), "1\n");

    const Outcome next = start();
    EXPECT_EQ(next.exitCode, 0) << next.err;
    EXPECT_EQ(next.out, release.receipt() + launchedBy(program));
    EXPECT_EQ(readFile(program), readFile(nextProgram));
    EXPECT_EQ(besides(), std::vector<std::string>{"kelvaris-bootstrap.release"});
}

// On a terminal the progress line says that the launcher is being updated,
// and is wiped before the new program's receipt (util-linux's script gives
// the program a terminal).
TEST_F(SelfUpdate, TheProgressLineSaysTheLauncherIsBeingUpdated) {
    if (!fs::exists("/usr/bin/script")) GTEST_SKIP() << "no script (util-linux) here";
    const Release release = carrying(1, nextProgram);
    release.publish(base);
    StaticServer server(served);
    const Outcome outcome =
        runProgram("/usr/bin/script", {"-qec", program.string() + " start", "/dev/null"}, player());
    EXPECT_EQ(outcome.exitCode, 0) << outcome.out;
    const std::size_t updating = outcome.out.find("\rUpdating the launcher");
    EXPECT_NE(updating, std::string::npos) << outcome.out;
    EXPECT_LT(updating, outcome.out.find("OK release=1")) << outcome.out;
    EXPECT_EQ(readFile(program), readFile(nextProgram));
}

// A release the old program cannot install (its minimum launcher is above
// the old program's version) moves it on when it carries a bootstrap: only
// that file is taken, and the new program does the whole start. Without one,
// the refusal stands and the store is left as it is.
TEST_F(SelfUpdate, ATooOldBootstrapIsMovedOnByTheReleaseItCouldNotInstall) {
    const Release bare(2, {{"pellgard.exe", client()}}, key, "2");
    bare.publish(base);
    StaticServer server(served);
    const Outcome refused = start();
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, reject("launcher_version"));
    EXPECT_EQ(readFile(program), readFile(testProgram));
    EXPECT_FALSE(fs::exists(playerRoot() / "state-v1"));

    const Release release = carrying(3, nextProgram, "2");
    release.publish(base);
    const Outcome moved = start();
    EXPECT_EQ(moved.exitCode, 0) << moved.err;
    EXPECT_EQ(moved.out, release.receipt() + launchedBy(program));
    EXPECT_EQ(moved.err, "");
    EXPECT_EQ(readFile(program), readFile(nextProgram));
    EXPECT_EQ(readFile(folder / "kelvaris-bootstrap.release"), "3\n");
}

// A replacement that cannot be made is undone and the old program launches
// the client after one line saying why: a new program that fails its check
// (it trusts another key), and a folder the player may not write.
TEST_F(SelfUpdate, AReplacementThatFailsLeavesTheOldProgramToLaunchTheClient) {
    struct Case {
        const char* name;
        fs::path carried;
        bool readOnly;
        const char* code;
    };
    const std::vector<Case> cases = {
        {"the new program fails its check", badKeyProgram, false, "launcher_check"},
        {"the folder is mounted read-only", nextProgram, true, "launcher_folder"},
    };
    std::uint64_t number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Release release = carrying(++number, c.carried);
        release.publish(base);
        StaticServer server(served);
        std::optional<ReadOnlyMount> mount;
        if (c.readOnly) {
            mount.emplace(folder);
            if (!mount->active()) GTEST_SKIP() << "no read-only bind mount here (needs root)";
        }
        const Outcome outcome = start();
        EXPECT_EQ(outcome.exitCode, 0);
        EXPECT_EQ(outcome.out, release.receipt() + launchedBy(program));
        EXPECT_EQ(outcome.err, "LAUNCHER " + std::string(c.code) + ": " +
                                   std::string(bootstrap::playerSentence(c.code)) + "\n");
        EXPECT_EQ(readFile(program), readFile(testProgram));
        EXPECT_EQ(besides(), std::vector<std::string>{});
    }
}

// A bootstrap the release carries that is not put in place, quietly: one
// from a lower release than the program came from, and any while an old
// program set aside waits for the new one to launch the client (the run the
// old one started it for), which this start then confirms.
TEST_F(SelfUpdate, NoReplacementFromALowerReleaseNorWhileOneIsUnconfirmed) {
    struct Case {
        const char* name;
        std::string record;  // NAME.release before the start; "" none
        bool waiting;        // an old program set aside as NAME.old
        std::vector<std::string> after;
    };
    const std::vector<Case> cases = {
        {"the program came from release 5", "5\n", false, {"kelvaris-bootstrap.release"}},
        {"an old program waits aside", "", true, {"kelvaris-bootstrap.old-done"}},
    };
    const Release release = carrying(1, nextProgram);
    release.publish(base);
    StaticServer server(served);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& name : besides()) fs::remove(folder / name);
        if (!c.record.empty()) writeFile(folder / "kelvaris-bootstrap.release", c.record);
        if (c.waiting) writeFile(folder / "kelvaris-bootstrap.old", "an older program");
        const Outcome outcome = start();
        EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
        EXPECT_EQ(outcome.out, release.receipt() + launchedBy(program));
        EXPECT_EQ(outcome.err, "");
        EXPECT_EQ(readFile(program), readFile(testProgram));
        EXPECT_EQ(besides(), c.after);
    }
}

// A start while the old program still waits for the new one (whose client
// still runs): it finds a replacement not yet confirmed, replaces nothing and
// launches the client; the old file goes once both have ended.
TEST_F(SelfUpdate, TheOldProgramStillRunningWhenTheNextStartComes) {
    const fs::path hold = dir / "hold";
    writeFile(hold, "");
    const Release release(1,
                          {{"pellgard.exe", client(hold)}, {carriedPath, readFile(nextProgram)}},
                          key);
    release.publish(base);
    StaticServer server(served);

    std::future<Outcome> first = std::async(std::launch::async, [&] { return start(); });
    while (!fs::exists(dir / "hold.started"))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const Outcome meanwhile = start();
    EXPECT_EQ(meanwhile.exitCode, 0) << meanwhile.err;
    EXPECT_EQ(meanwhile.out, release.receipt() + launchedBy(program));
    EXPECT_EQ(meanwhile.err, "");
    EXPECT_EQ(readFile(program), readFile(nextProgram));
    // It launched the client with the new program: the old one goes at a
    // later start, once it has ended.
    EXPECT_EQ(besides(), (std::vector<std::string>{"kelvaris-bootstrap.old-done",
                                                   "kelvaris-bootstrap.release"}));

    writeFile(dir / "hold.go", "");
    const Outcome ended = first.get();
    EXPECT_EQ(ended.exitCode, 0) << ended.err;
    EXPECT_EQ(ended.out, release.receipt() + launchedBy(program));
    EXPECT_EQ(start().exitCode, 0);
    EXPECT_EQ(besides(), std::vector<std::string>{"kelvaris-bootstrap.release"});
    EXPECT_EQ(readFile(program), readFile(nextProgram));
}

}  // namespace
}  // namespace kelvaris::testing

#endif  // _WIN32
