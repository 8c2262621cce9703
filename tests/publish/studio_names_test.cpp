// A studio's own names as build settings, end to end: the publisher and the
// bootstrap built with them (tests/publish/publish_tests.cmake) sign, fetch
// and start a release under those names and refuse one under the defaults.
#include "publish/publish_support.hpp"

#include <gtest/gtest.h>

namespace kelvaris::testing {
namespace {

// Drives two separately built programs as child processes and judges them by exit code, output and
// the files they leave. The fixture keeps everything under one temporary folder: a payload is
// written, the publisher turns it into a release below the served folder, and the bootstrap
// fetches it from there. Refusals come first, because each one checks that the output folder does
// not exist, which no longer holds once release 7 is published.
const fs::path studioPublisher = KELVARIS_STUDIO_PUBLISH;
const fs::path studioBootstrap = KELVARIS_STUDIO_BOOTSTRAP;
const std::string studioKeyId = "ember-live-2027";

class StudioNames : public ::testing::Test {
protected:
    // Members are initialised in declaration order: payload and served are built from dir, and out
    // from served, so this order must stay.
    TempDir dir;
    const fs::path payload = dir / "payload";
    const fs::path served = dir / "www";
    // Where the studio's base URL path "/ember/live/" lands.
    const fs::path out = served / "ember" / "live";

    Outcome publish(const Files& files, const std::string& id, const std::string& release,
                    std::vector<std::string> extra = {}) {
        // Clears the previous case's files. Otherwise data/a.bin from the prefix case would still
        // lie in the payload of the entrypoint case and could cause its path_rejected by itself.
        fs::remove_all(payload);
        writeFiles(payload, files);
        std::vector<std::string> arguments = {"publish",      payload.string(),
                                              testSigningKey.string(), id, release, out.string()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return runProgram(studioPublisher, arguments);
    }
};

TEST_F(StudioNames, TheStudiosNamesAreSignedFetchedAndStarted) {
    const Outcome help = runProgram(studioPublisher, {"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(help.out.ends_with(
        "This build signs for product emberfall, channel live, key id ember-live-2027; the "
        "entrypoint is Ember Fall.exe.\n"))
        << help.out;

    const Files game = {{"Ember Fall.exe", clientScript(0)},
                        {"settings.ini", "volume=3"},
                        {"assets/maps/one.bin", "map"},
                        {"runtime/x.dll", "x"}};
    struct Case {
        const char* name;
        Files files;
        std::string id;
        std::vector<std::string> extra;
        std::string code;
    };
    // Both path cases pair one foreign name with one that fits this build, so the rejection points
    // at data/a.bin in the first and pellgard.exe in the second.
    const std::vector<Case> refused = {
        // The defaults' names are not this build's.
        {"the default key id", game, "drune-playtest-20261009", {}, "key_id"},
        {"the default product", game, studioKeyId, {"--product", "drune772"}, "product"},
        {"the default channel", game, studioKeyId, {"--channel", "playtest"}, "channel"},
        {"a path below a default prefix",
         {{"Ember Fall.exe", "c"}, {"data/a.bin", "a"}}, studioKeyId, {}, "path_rejected"},
        {"the default entrypoint",
         {{"pellgard.exe", "c"}, {"assets/a.bin", "a"}}, studioKeyId, {}, "path_rejected"},
        // The launcher version is 3.
        {"a release for launcher 4", game, studioKeyId, {"--minimum-launcher", "4"},
         "launcher_version"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = publish(c.files, c.id, "1", c.extra);
        EXPECT_EQ(outcome.exitCode, 2);
        EXPECT_EQ(outcome.out, "");
        EXPECT_TRUE(outcome.err.starts_with(reject(c.code))) << outcome.err;
        // symlink_status does not follow links, so even a dangling link at this path would fail
        // the check.
        EXPECT_FALSE(fs::exists(fs::symlink_status(out)));
    }

    // The boundary of the launcher rule: 3 is accepted here, 4 was refused above.
    const Outcome published = publish(game, studioKeyId, "7", {"--minimum-launcher", "3"});
    ASSERT_EQ(published.exitCode, 0) << published.err;
    // Hashed from the published bytes, not taken from the publisher's output. The same digest must
    // then appear in its message, in the bootstrap's receipt and in the release directory's name.
    const std::string digest = sha256Hex(readFile(out / "release.manifest"));
    const std::string receipt = "OK release=7 manifest=" + digest + "\n";
    EXPECT_TRUE(published.out.starts_with("PUBLISHED release=7 manifest=" + digest + "\n"))
        << published.out;

    // Must outlive both bootstrap runs: the second begins with an empty data folder and cannot
    // reuse the first one's store.
    StaticServer server(served);
    const Outcome fetched = runProgram(studioBootstrap, {"fetch", (dir / "store").string()});
    EXPECT_EQ(fetched.exitCode, 0);
    EXPECT_EQ(fetched.out, receipt);
    EXPECT_EQ(fetched.err, "");

    // The player's store is the private folder's three levels below the
    // data folder.
    RunOptions player;
    player.environment["XDG_DATA_HOME"] = (dir / "data").string();
    const Outcome started = runProgram(studioBootstrap, {"start"}, player);
    const fs::path root = dir / "data" / "Ember Works" / "Ember Fall" / "Live";
    EXPECT_EQ(started.exitCode, 0);
    // canonical throws on a missing path, so it can only run after the start has created the
    // store.
    EXPECT_EQ(started.out, receipt + "client cwd=" +
                               (fs::canonical(root) / "releases" / ("7-" + digest)).string() +
                               " args=0\n");
    EXPECT_EQ(started.err, "");
}

}  // namespace
}  // namespace kelvaris::testing
