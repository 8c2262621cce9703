// The bootstrap as a Windows process: install, active and launch on a real
// store, the client started from its release directory, the lock held by
// another process, verify, and a rejection in a console window of its own.
#ifdef _WIN32
#include "bootstrap/bootstrap.hpp"
#include "platform/platform.hpp"
#include "tool/tool_test_support.hpp"

namespace kelvaris::testing {
namespace {

namespace platform = update::platform;

class BootstrapWindows : public ::testing::Test {
protected:
    TempDir dir;
    CompiledKey key;
    fs::path root = dir / "store";

    Outcome install(const Release& release, const std::string& name) {
        release.writeLocal(dir / name, dir / (name + ".m"), dir / (name + ".s"));
        return runProgram(testProgram, {L"install", root.native(), (dir / (name + ".m")).native(),
                                        (dir / (name + ".s")).native(), (dir / name).native()});
    }
    fs::path releaseDirectory(const Release& release) const {
        return root / "releases" / (std::to_string(release.number) + "-" + release.digest);
    }
};

TEST_F(BootstrapWindows, InstallActiveAndLaunch) {
    const Release first(1, {{"pellgard.exe", clientScript(0)}, {"data/a.bin", "a"}}, key);
    Outcome installed = install(first, "one");
    EXPECT_EQ(installed.exitCode, 0) << installed.err;
    EXPECT_EQ(installed.out, first.receipt());
    // Installing the current release again prints the same receipt.
    EXPECT_EQ(install(first, "again").out, first.receipt());
    const Outcome active = runProgram(testProgram, {L"active", root.native()});
    EXPECT_EQ(active.exitCode, 0);
    EXPECT_EQ(active.out, first.receipt());
    // Published files are read-only.
    EXPECT_TRUE(::GetFileAttributesW(platform::nativePath(releaseDirectory(first) / "data/a.bin")
                                         .c_str()) &
                FILE_ATTRIBUTE_READONLY);

    // The receipt first, then the client, started in its release directory
    // with its quoted path alone as command line.
    const Outcome launched = runProgram(testProgram, {L"launch", root.native()});
    EXPECT_EQ(launched.exitCode, 0) << launched.err;
    const fs::path executable = platform::nativePath(releaseDirectory(first) / "pellgard.exe");
    const std::string prefix = first.receipt() + "client cwd=";
    ASSERT_TRUE(launched.out.starts_with(prefix)) << launched.out;
    std::string cwd = launched.out.substr(prefix.size(), launched.out.find(" line=") - prefix.size());
    if (cwd.starts_with("\\\\?\\")) cwd.erase(0, 4);
    EXPECT_EQ(fs::path(cwd), platform::normalAbsolute(releaseDirectory(first)));
    EXPECT_TRUE(launched.out.ends_with(" line=\"" + executable.string() + "\"\n")) << launched.out;

    // A newer release whose client fails: the bootstrap exits 1.
    const Release second(2, {{"pellgard.exe", clientScript(3)}}, key);
    EXPECT_EQ(install(second, "two").out, second.receipt());
    EXPECT_EQ(runProgram(testProgram, {L"launch", root.native()}).exitCode, 1);
}

TEST_F(BootstrapWindows, RejectionsPrintNoReceipt) {
    const Outcome missing = runProgram(testProgram, {L"active", (dir / "nothing").native()});
    EXPECT_EQ(missing.exitCode, 2);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, reject("directory_missing"));
    const Outcome usage = runProgram(testProgram, {L"install", root.native()});
    EXPECT_EQ(usage.exitCode, 2);
    EXPECT_EQ(usage.err, reject("usage"));
    const Outcome unc = runProgram(testProgram, {L"active", L"\\\\server\\share\\store"});
    EXPECT_EQ(unc.err, reject("local_windows_path"));
}

TEST_F(BootstrapWindows, AnotherProcessHoldingTheLockIsRefusedAtOnce) {
    const Release release(1, {{"pellgard.exe", clientScript(0)}}, key);
    ASSERT_EQ(install(release, "one").exitCode, 0);
    {
        const platform::File lock(root / "updater.lock", platform::File::Mode::Lock);
        const Outcome held = runProgram(testProgram, {L"active", root.native()});
        EXPECT_EQ(held.exitCode, 2);
        EXPECT_EQ(held.err, reject("file_open_or_lock"));
    }
    EXPECT_EQ(runProgram(testProgram, {L"active", root.native()}).exitCode, 0);
}

TEST_F(BootstrapWindows, VerifyPrintsOneLine) {
    const Release release(7, {{"pellgard.exe", "client"}, {"bin/tool.dll", "dll"}}, key);
    writeFile(dir / "m", release.manifest);
    writeFile(dir / "s", release.signature);
    const Outcome outcome =
        runProgram(testProgram, {L"verify", (dir / "m").native(), (dir / "s").native()});
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_EQ(outcome.out, "VERIFIED release=7 manifest=" + release.digest + "\n");
    writeFile(dir / "bad", release.signature.substr(1) + "x");
    EXPECT_EQ(runProgram(testProgram, {L"verify", (dir / "m").native(), (dir / "bad").native()})
                  .err,
              reject("bad_signature"));
}

// Started as Explorer starts it, in a console of its own, a rejected program
// keeps its window open: the rejection line, a sentence for the player and
// "Press any key to close", until a key is pressed. Sharing the console with
// a shell, or with either stream redirected, the output is exactly what it
// is anywhere else and nothing waits (a wait would hang the test). A success
// never waits. kelvaris-test-console runs the program in a pseudo console,
// reports its screen, and presses a key once the program asks for one.
TEST_F(BootstrapWindows, ARejectionInAConsoleOfItsOwnWaitsForAKey) {
    const fs::path console = besideThisProgram("kelvaris-test-console.exe");
    const std::wstring missing = (dir / "nothing").native();
    const std::string line = reject("directory_missing");
    const std::string usage = runProgram(testProgram, {L"--help"}).out;
    ASSERT_FALSE(usage.empty());
    // A release that ran out long ago: the sentence follows the failure's
    // detail, not its code alone (the clock is right, the release is not).
    ManifestText expired = compiledManifest(1);
    expired.add("pellgard.exe", "client");
    expired.issued = "100";
    expired.expires = "200";
    writeFile(dir / "expired.m", expired.text());
    writeFile(dir / "expired.s", key.sign(expired.text()));
    const std::wstring expiredManifest = (dir / "expired.m").native();
    const std::wstring expiredSignature = (dir / "expired.s").native();
    struct Case {
        const char* name;
        const wchar_t* arrangement;
        std::vector<std::wstring> arguments;
        int exitCode;
        std::string screen;
        std::string err;  // standard error where it is redirected
    };
    const Case cases[] = {
        // A console of its own.
        {"rejected alone in its console", L"own", {L"active", missing}, 2,
         line + std::string(bootstrap::playerSentence("directory_missing")) +
             "\nPress any key to close\n(a key was pressed while it waited)\n",
         ""},
        {"an expired release alone in its console", L"own",
         {L"verify", expiredManifest, expiredSignature}, 2,
         reject("manifest_time") +
             std::string(bootstrap::playerSentence("manifest_time",
                                                   update::Error::Detail::ManifestExpired)) +
             "\nPress any key to close\n(a key was pressed while it waited)\n",
         ""},
        {"succeeding alone in its console", L"own", {L"--help"}, 0, usage, ""},
        // Started from a shell, or with a stream redirected.
        {"sharing the console with a shell", L"shared", {L"active", missing}, 2, line, ""},
        {"standard error redirected", L"error-redirected", {L"active", missing}, 2, "", line},
        {"standard input redirected", L"input-redirected", {L"active", missing}, 2, line, ""},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        std::vector<std::wstring> arguments{row.arrangement, testProgram.native()};
        arguments.insert(arguments.end(), row.arguments.begin(), row.arguments.end());
        const Outcome outcome = runProgram(console, arguments);
        EXPECT_EQ(outcome.exitCode, row.exitCode) << outcome.err;
        EXPECT_EQ(outcome.out, row.screen);
        EXPECT_EQ(outcome.err, row.err);
    }
}

}  // namespace
}  // namespace kelvaris::testing

#endif  // _WIN32
