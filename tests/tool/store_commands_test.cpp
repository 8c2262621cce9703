// The install, active and launch commands as real processes: receipt lines,
// exit codes and a real client launched from its release directory.
// POSIX processes; the bootstrap's Windows process tests are bootstrap_windows_test.cpp.
#ifndef _WIN32
#include "tool/tool_test_support.hpp"

namespace kelvaris::testing {
namespace {

// Tests drive one store at root through separate processes, so whatever one command leaves behind
// is what the next one finds on disk.
class BootstrapStore : public ::testing::Test {
protected:
    TempDir dir;
    CompiledKey key;
    // Only the path is set here, the directory is not created. The first step below relies on that
    // to get directory_missing.
    const fs::path root = dir / "store";

    // Writes the release's local files under dir/<name> and installs them.
    Outcome install(const Release& release, const std::string& name) {
        // Use a new name for each call: writeLocal overwrites files but removes none, so a reused
        // folder could keep files of an earlier release.
        const fs::path base = dir / name;
        release.writeLocal(base / "payload", base / "m", base / "s");
        return runProgram(testProgram, {"install", root.string(), (base / "m").string(),
                                        (base / "s").string(), (base / "payload").string()});
    }

    // Canonical because the client reports pwd -P. It throws while root does not exist, so install
    // first.
    fs::path releaseDirectory(const Release& release) const {
        return fs::canonical(root) / "releases" /
               (std::to_string(release.number) + "-" + release.digest);
    }
};

TEST_F(BootstrapStore, InstallThenActiveReportTheSameReceipt) {
    const Release first(1, {{"pellgard.exe", clientScript(0)}, {"data/a.bin", "a"}}, key);
    const Release second(2, {{"pellgard.exe", clientScript(0)}, {"data/a.bin", "b"}}, key);

    struct Step {
        const char* name;
        std::vector<std::string> command;  // empty: install the release
        // Read only when command is empty, so the steps that run a command can leave it null.
        const Release* release;
        int exitCode;
        std::string out;
        std::string err;
    };
    // The steps build on each other. Release 1 is accepted twice while it is current, then refused
    // once release 2 is active, and the last step shows that the refused downgrade left release 2
    // in place.
    const std::vector<Step> steps = {
        {"active before the root exists", {"active", root.string()}, nullptr, 2, "",
         reject("directory_missing")},
        {"install release 1", {}, &first, 0, first.receipt(), ""},
        {"the same release again is already current", {}, &first, 0, first.receipt(), ""},
        {"active reports release 1", {"active", root.string()}, nullptr, 0, first.receipt(), ""},
        {"install release 2", {}, &second, 0, second.receipt(), ""},
        {"release 1 is now a downgrade", {}, &first, 2, "", reject("downgrade")},
        {"active reports release 2", {"active", root.string()}, nullptr, 0, second.receipt(), ""},
    };
    int index = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // Only the chosen branch is evaluated, so index grows with installs alone: the four of
        // them use in0 to in3, and the downgrade attempt reads in3.
        const Outcome outcome = step.command.empty()
                                    ? install(*step.release, "in" + std::to_string(index++))
                                    : runProgram(testProgram, step.command);
        EXPECT_EQ(outcome.exitCode, step.exitCode);
        EXPECT_EQ(outcome.out, step.out);
        EXPECT_EQ(outcome.err, step.err);
    }
}

TEST_F(BootstrapStore, FailuresPrintNoReceipt) {
    const Release release(3, {{"pellgard.exe", clientScript(0)}}, key);
    // An existing but empty root gives not_installed, whereas a root that does not exist gives
    // directory_missing in the test above.
    fs::create_directory(root);
    {
        SCOPED_TRACE("active on an empty store");
        const Outcome outcome = runProgram(testProgram, {"active", root.string()});
        EXPECT_EQ(outcome.exitCode, 2);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, reject("not_installed"));
    }
    {
        SCOPED_TRACE("the signature is read before the store is touched");
        release.writeLocal(dir / "payload", dir / "m", dir / "s");
        // Dropping the first byte leaves 63 of the signature's 64.
        writeFile(dir / "short", release.signature.substr(1));
        const Outcome outcome =
            runProgram(testProgram, {"install", (dir / "nowhere" / "store").string(),
                                     (dir / "m").string(), (dir / "short").string(),
                                     (dir / "payload").string()});
        EXPECT_EQ(outcome.exitCode, 2);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, reject("signature_length"));
        // Not even the parent of the store may appear, which proves that the refusal came before
        // any directory was created.
        EXPECT_FALSE(fs::exists(dir / "nowhere"));
    }
    {
        SCOPED_TRACE("a payload that differs from its manifest");
        // The two scripts differ in one digit, so the file keeps the size its manifest states and
        // only the hash can tell them apart.
        writeFile(dir / "payload" / "pellgard.exe", clientScript(1));
        const Outcome outcome =
            runProgram(testProgram, {"install", root.string(), (dir / "m").string(),
                                     (dir / "s").string(), (dir / "payload").string()});
        EXPECT_EQ(outcome.exitCode, 2);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, reject("file_hash"));
        // The refused install must not have made release 3 active.
        EXPECT_EQ(runProgram(testProgram, {"active", root.string()}).err, reject("not_installed"));
    }
}

TEST_F(BootstrapStore, LaunchRunsTheClientInItsReleaseDirectoryAndMapsItsExitCode) {
    struct Case {
        int clientExit;
        int expectedExit;
    };
    // A client's 0 stays 0, while its 3 becomes 1. Exit code 2 remains for refusals by the
    // bootstrap.
    for (const Case c : {Case{0, 0}, Case{3, 1}}) {
        SCOPED_TRACE("client exits " + std::to_string(c.clientExit));
        // Both passes share one store, so the numbers must rise: 10 for the first client and 13
        // for the second. A lower number would be refused as a downgrade.
        const Release release(static_cast<std::uint64_t>(10 + c.clientExit),
                              {{"pellgard.exe", clientScript(c.clientExit)}}, key);
        // Without this stop, a failed second install would leave release 10 active and launch
        // would run the wrong client.
        ASSERT_EQ(install(release, "client" + std::to_string(c.clientExit)).exitCode, 0);
        const Outcome outcome = runProgram(testProgram, {"launch", root.string()});
        EXPECT_EQ(outcome.exitCode, c.expectedExit);
        // The receipt comes first; the client gets no arguments.
        EXPECT_EQ(outcome.out, release.receipt() + "client cwd=" +
                                   releaseDirectory(release).string() + " args=0\n");
        EXPECT_EQ(outcome.err, "");
    }
}

TEST_F(BootstrapStore, ExecutablePathWithADoubleQuoteIsNotLaunched) {
    // The quotes sit in a parent folder, so the path of the client inherits them although its own
    // name is plain.
    const fs::path quoted = dir / "say \"hi\"" / "store";
    const Release release(1, {{"pellgard.exe", clientScript(0)}}, key);
    release.writeLocal(dir / "payload", dir / "m", dir / "s");
    // Installing into such a path must work; otherwise the refusal below would not come from
    // launch.
    ASSERT_EQ(runProgram(testProgram, {"install", quoted.string(), (dir / "m").string(),
                                       (dir / "s").string(), (dir / "payload").string()})
                  .exitCode,
              0);
    const Outcome outcome = runProgram(testProgram, {"launch", quoted.string()});
    EXPECT_EQ(outcome.exitCode, 2);
    // The receipt is already out; the client never ran.
    EXPECT_EQ(outcome.out, release.receipt());
    EXPECT_EQ(outcome.err, reject("launch_path"));
}

}  // namespace
}  // namespace kelvaris::testing

#endif  // _WIN32
