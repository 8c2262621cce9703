// The renew command as a real process: the served release published again
// under the next number with new times, its files linked on the origin, and
// players that receive only the new manifest and its signature. The clock is
// moved with faketime.
#include "publish/publish_support.hpp"

#include "compiled_policy.hpp"

#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/stat.h>

namespace kelvaris::testing {
namespace {

const std::string keyId(tool::compiledKeyId);

struct stat statOf(const fs::path& path) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) throw std::runtime_error("lstat");
    return status;
}

// The manifest's header lines but those that a renewal changes.
std::string keptFields(const std::string& manifest) {
    std::string kept;
    std::size_t at = 0;
    while (at < manifest.size()) {
        const std::size_t end = manifest.find('\n', at) + 1;
        const std::string line = manifest.substr(at, end - at);
        if (!line.starts_with("release\t") && !line.starts_with("issued\t") &&
            !line.starts_with("expires\t"))
            kept += line;
        at = end;
    }
    return kept;
}

class RenewTest : public ::testing::Test {
protected:
    TempDir dir;
    const fs::path payload = dir / "payload";
    // Served at the test programs' compiled base URL path.
    const std::string base = "/client-updates/playtest/";
    const fs::path out = dir / "www" / "client-updates" / "playtest";

    Outcome publish(const std::string& release) {
        return publisherRun({"publish", payload.string(), testSigningKey.string(), keyId, release,
                             out.string()});
    }
    std::vector<std::string> renewArguments(const std::string& id = keyId) const {
        return {"renew", testSigningKey.string(), id, out.string()};
    }

    std::string releaseDirectory() const {
        const std::string manifest = readFile(out / "release.manifest");
        const std::size_t at = manifest.find("\nrelease\t") + 9;
        return manifest.substr(at, manifest.find('\n', at) - at) + "-" + sha256Hex(manifest);
    }
};

TEST_F(RenewTest, ARenewedReleasePlaysPastTheFirstExpiryWithNothingDownloadedAgain) {
    writeFiles(payload, {{"pellgard.exe", clientScript(0)},
                         {"data/world.bin", std::string(200000, 'w')},
                         {"data/notes.txt", "notes"},
                         {"bin/x.dll", "x"}});
    ASSERT_EQ(publish("1").exitCode, 0);
    const std::string first = releaseDirectory();
    const std::string firstManifest = readFile(out / "release.manifest");
    // A file that cannot be linked (its mode is not the tree's) is copied.
    fs::permissions(out / "releases" / first / "data/notes.txt", fs::perms::owner_write,
                    fs::perm_options::add);

    RunOptions player;
    player.environment["XDG_DATA_HOME"] = (dir / "data").string();
    const fs::path root = dir / "data" / "DruneClient" / "Playtest";
    const int lock = ::open(KELVARIS_TEST_SERVER_LOCK, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_TRUE(lock >= 0 && flock(lock, LOCK_EX) == 0);
    {
        LoopbackServer server(StaticServer::port);
        serveTree(server, out, base);
        ASSERT_EQ(runProgram(testProgram, {"fetch", root.string()}).exitCode, 0);

        // Unrenewed, every player is locked out once the release expires.
        EXPECT_EQ(atTime("+31d", testProgram, {"start"}, player).err, reject("manifest_time"));

        const Outcome renewed = atTime("+29d", publisher, renewArguments());
        ASSERT_EQ(renewed.exitCode, 0) << renewed.err;
        const std::string second = releaseDirectory();
        const std::string secondManifest = readFile(out / "release.manifest");
        EXPECT_EQ(renewed.out, "PUBLISHED release=2 manifest=" + sha256Hex(secondManifest) +
                                   "\n" + expiresLine(secondManifest));
        EXPECT_EQ(keptFields(secondManifest), keptFields(firstManifest));
        EXPECT_EQ(readFile(out / "hints" / sha256Hex(secondManifest)),
                  readFile(out / "hints" / sha256Hex(firstManifest)));
        // Linked on the origin, not copied; the file that could not be
        // linked is a copy of the same bytes.
        for (const char* path : {"pellgard.exe", "data/world.bin", "bin/x.dll"}) {
            SCOPED_TRACE(path);
            EXPECT_EQ(statOf(out / "releases" / first / path).st_ino,
                      statOf(out / "releases" / second / path).st_ino);
        }
        EXPECT_NE(statOf(out / "releases" / first / "data/notes.txt").st_ino,
                  statOf(out / "releases" / second / "data/notes.txt").st_ino);
        EXPECT_EQ(readFile(out / "releases" / second / "data/notes.txt"), "notes");
        EXPECT_EQ(modeOf(out / "releases" / second / "data/notes.txt"), 0444u);

        serveTree(server, out, base);
        const std::size_t before = server.log().size();
        const Outcome started = atTime("+31d", testProgram, {"start"}, player);
        EXPECT_EQ(started.exitCode, 0) << started.err;
        EXPECT_EQ(started.out, "OK release=2 manifest=" + sha256Hex(secondManifest) +
                                   "\nclient cwd=" +
                                   (fs::canonical(root) / "releases" / second).string() +
                                   " args=0\n");
        // Only the manifest and its signature travelled.
        std::vector<std::string> sent;
        std::uint64_t bytes = 0;
        const std::vector<Request> log = server.log();
        for (std::size_t i = before; i < log.size(); ++i) {
            sent.push_back(log[i].path);
            bytes += fs::file_size(out / log[i].path.substr(base.size()));
        }
        EXPECT_EQ(sent, (std::vector<std::string>{base + "release.manifest",
                                                  base + "signatures/" +
                                                      sha256Hex(secondManifest)}));
        EXPECT_EQ(bytes, secondManifest.size() + 64);
    }
    ::close(lock);
}

// A renewal that would pass over a release, or that its players would
// refuse, writes nothing.
TEST_F(RenewTest, RenewalsThatCannotBeMadeAreRefusedAndWriteNothing) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> prepare;  // given the served release's directory
        std::string id;
        std::string err;  // its first line, or the whole when it ends in a line feed
    };
    const std::vector<Case> cases = {
        {"nothing served", [&](const fs::path&) { fs::remove(out / "release.manifest"); }, keyId,
         reject("renew_no_release")},
        {"a release above the served one",
         [&](const fs::path&) { fs::create_directory(out / "releases" / "3-0123"); }, keyId,
         reject("renew_not_newest") +
             "release.manifest: serves release 1, and releases/ holds release 3: only the "
             "newest release is renewed; nothing was published\n"},
        {"a key id its players do not trust", [](const fs::path&) {}, "drune-other-20261009",
         reject("key_id")},
        {"a served file changed",
         [](const fs::path& release) {
             fs::permissions(release / "data/a.bin", fs::perms::owner_write,
                             fs::perm_options::add);
             writeFile(release / "data/a.bin", "b");
         },
         keyId,
         reject("payload_changed") + "data/a.bin: changed while the release was being published\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "www");
        fs::remove_all(payload);
        writeFiles(payload, {{"pellgard.exe", "client"}, {"data/a.bin", "a"}});
        ASSERT_EQ(publish("1").exitCode, 0);
        c.prepare(out / "releases" / releaseDirectory());
        const std::vector<std::string> treeBefore = listing(out);
        const Outcome outcome = publisherRun(renewArguments(c.id));
        EXPECT_EQ(outcome.exitCode, 2);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, c.err);
        EXPECT_EQ(listing(out), treeBefore);
    }
}

}  // namespace
}  // namespace kelvaris::testing
