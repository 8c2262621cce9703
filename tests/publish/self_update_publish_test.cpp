// A release that carries the bootstrap: the publisher puts a build of it
// into the release when asked, hashed and signed like any file, and refuses
// one whose launcher version (read from the program's bytes) could not
// install the release; a published one replaces the players' launcher. (The
// publisher of the test configuration is of launcher version 1, so it signs
// no release above that minimum itself: a bootstrap below the minimum is
// refused before that, naming the file.)
#include "publish/publish_support.hpp"

#include "compiled_policy.hpp"

#include <gtest/gtest.h>

namespace kelvaris::testing {
namespace {

const std::string keyId(tool::compiledKeyId);
const std::string carriedPath(tool::compiledBootstrapPath);

class SelfUpdatePublish : public ::testing::Test {
protected:
    TempDir dir;
    const fs::path payload = dir / "payload";
    const fs::path served = dir / "www";
    const fs::path out = served / "client-updates" / "playtest";

    Outcome publish(const std::string& release, std::vector<std::string> extra) const {
        std::vector<std::string> arguments = {"publish", payload.string(), testSigningKey.string(),
                                              keyId, release, out.string()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return publisherRun(arguments);
    }
};

TEST_F(SelfUpdatePublish, TheReleaseCarriesTheBootstrapAndReplacesThePlayersLauncher) {
    writeFiles(payload, {{"pellgard.exe", clientScript(0)}, {"data/a.txt", "a"}});
    const Outcome published = publish("1", {"--bootstrap", nextProgram.string()});
    ASSERT_EQ(published.exitCode, 0) << published.err;
    const std::string manifest = readFile(out / "release.manifest");
    const std::string digest = sha256Hex(manifest);
    const fs::path release = out / "releases" / ("1-" + digest);
    EXPECT_EQ(readFile(release / carriedPath), readFile(nextProgram));
    EXPECT_NE(manifest.find("\t" + carriedPath + "\n"), std::string::npos);

    // A player's launcher of the version before moves on to it and launches
    // the client in one start.
    const fs::path launcher = dir / "Launcher" / "kelvaris-bootstrap";
    fs::create_directories(launcher.parent_path());
    fs::copy_file(testProgram, launcher);
    StaticServer server(served);
    RunOptions player;
    player.environment["XDG_DATA_HOME"] = (dir / "data").string();
    const Outcome started = runProgram(launcher, {}, player);
    EXPECT_EQ(started.exitCode, 0) << started.err;
    EXPECT_TRUE(started.out.starts_with("OK release=1 manifest=" + digest + "\nclient cwd="))
        << started.out;
    EXPECT_EQ(started.err, "");
    EXPECT_EQ(readFile(launcher), readFile(nextProgram));
}

TEST_F(SelfUpdatePublish, ABootstrapThatCouldNotInstallItsReleaseIsRefused) {
    writeFile(dir / "notes.txt", "not a program");
    struct Case {
        const char* name;
        bool inPayload;  // the payload holds the test bootstrap at the path
        std::vector<std::string> options;
        std::string code;
        std::string line;
    };
    const std::string below = ": its launcher version 1 is below the release's minimum-launcher 2: "
                              "it could not install the release it comes with\n";
    const std::vector<Case> cases = {
        {"given, its version below the minimum", false,
         {"--bootstrap", testProgram.string(), "--minimum-launcher", "2"}, "launcher_version",
         carriedPath + below},
        {"in the payload, its version below the minimum", true, {"--minimum-launcher", "2"},
         "launcher_version", carriedPath + below},
        {"given, no program of this project", false,
         {"--bootstrap", (dir / "notes.txt").string()}, "launcher_marker",
         carriedPath + ": holds no launcher version: it is not a bootstrap built by this project\n"},
        {"given and in the payload", true, {"--bootstrap", nextProgram.string()}, "duplicate_path",
         carriedPath + ": is in the payload and given with --bootstrap: give it once\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(payload);
        writeFiles(payload, {{"pellgard.exe", clientScript(0)}});
        if (c.inPayload) writeFile(payload / carriedPath, readFile(testProgram));
        const Outcome refused = publish("1", c.options);
        EXPECT_EQ(refused.exitCode, 2);
        EXPECT_EQ(refused.err, reject(c.code) + c.line);
        EXPECT_FALSE(fs::exists(out));
    }
}

}  // namespace
}  // namespace kelvaris::testing
