// The trust roots as a studio manages them with the publisher, and the
// bootstrap of a build with a trust root following them, as real processes:
// a chain of 15 roots published one signature at a time, followed in one
// fetch; a key an earlier root revoked refused.
#include "publish/publish_support.hpp"

#include "compiled_policy.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace kelvaris::testing {
namespace {

const fs::path rootsPublisher = KELVARIS_ROOTS_PUBLISH;
const fs::path rootsBootstrap = KELVARIS_ROOTS_BOOTSTRAP;
const std::string compiledId(tool::compiledKeyId);

class TrustRootPublisher : public ::testing::Test {
protected:
    Outcome run(const std::vector<std::string>& arguments) {
        return runProgram(rootsPublisher, arguments);
    }
    // A new key pair: its file and its public key.
    std::pair<std::string, std::string> keygen(const std::string& name) {
        const std::string file = (dir / (name + ".pem")).string();
        const Outcome made = run({"keygen", file});
        EXPECT_EQ(made.exitCode, 0) << made.err;
        return {file, made.out.substr(0, 64)};
    }
    // The next root drafted with the changes, signed by each key on its
    // own, and published; answers the publish (or the draft that failed).
    Outcome nextRoot(const std::vector<std::string>& changes,
                     const std::vector<std::pair<std::string, std::string>>& signers) {
        const std::string draft = (dir / ("draft-" + std::to_string(++drafts))).string();
        std::vector<std::string> next = {"root-next", out.string(), draft};
        next.insert(next.end(), changes.begin(), changes.end());
        const Outcome drafted = run(next);
        if (drafted.exitCode != 0) return drafted;
        std::vector<std::string> publish = {"root-publish", out.string(), draft};
        for (const auto& [file, id] : signers) {
            const std::string signature = draft + "." + id + ".sig";
            const Outcome signedBy = run({"root-sign", draft, file, id, signature});
            EXPECT_EQ(signedBy.exitCode, 0) << signedBy.err;
            publish.push_back(signature);
        }
        return run(publish);
    }
    Outcome publishAs(const std::string& keyFile, const std::string& id, const std::string& release) {
        return run({"publish", payload.string(), keyFile, id, release, out.string()});
    }

    TempDir dir;
    const fs::path payload = dir / "payload";
    const std::string base = "/client-updates/playtest/";
    const fs::path out = dir / "www" / "client-updates" / "playtest";
    int drafts = 0;
};

TEST_F(TrustRootPublisher, KeyRotationFifteenRootsFollowedInOneFetch) {
    writeFiles(payload, {{"pellgard.exe", clientScript(0)}, {"data/notes.txt", "notes"}});
    const auto [aFile, aHex] = keygen("root-a");
    const auto [bFile, bHex] = keygen("root-b");
    const std::string compiledFile = testSigningKey.string();
    // Root 2: two root keys of their own with threshold 2; the compiled key
    // signs it as root 1's root key and stays a root key; releases by rel2.
    std::vector<std::string> releaseFiles;
    for (int version = 2; version <= 15; ++version) {
        const auto [file, hex] = keygen("rel" + std::to_string(version));
        releaseFiles.push_back(file);
        std::vector<std::string> changes = {"--key", "rel" + std::to_string(version) + ":release:" + hex};
        std::vector<std::pair<std::string, std::string>> signers = {{aFile, "root-a"},
                                                                    {bFile, "root-b"}};
        if (version == 2) {
            changes.insert(changes.end(), {"--key", "root-a:root:" + aHex, "--key",
                                           "root-b:root:" + bHex, "--key", compiledId + ":root",
                                           "--threshold", "2"});
            signers.push_back({compiledFile, compiledId});
        } else {
            changes.insert(changes.end(),
                           {"--key", "rel" + std::to_string(version - 1) + ":retired"});
        }
        if (version == 5) changes.insert(changes.end(), {"--key", compiledId + ":revoked"});
        const Outcome published = nextRoot(changes, signers);
        ASSERT_EQ(published.exitCode, 0) << version << ": " << published.err;
        EXPECT_TRUE(published.out.starts_with("PUBLISHED root=" + std::to_string(version) + "\n"));
    }
    const Outcome checked = run({"root-check", out.string()});
    EXPECT_EQ(checked.exitCode, 0) << checked.err;
    EXPECT_TRUE(checked.out.starts_with("CHECKED root=15\n")) << checked.out;

    // Only a release key of root 15 publishes.
    EXPECT_EQ(publishAs(compiledFile, compiledId, "1").err.substr(0, 20), "REJECT key_unlisted\n");
    EXPECT_EQ(publishAs(releaseFiles[0], "rel2", "1").err.substr(0, 20), "REJECT key_unlisted\n");
    const Outcome published = publishAs(releaseFiles.back(), "rel15", "1");
    ASSERT_EQ(published.exitCode, 0) << published.err;
    EXPECT_EQ(run({"check", out.string()}).exitCode, 0);

    // The compiled key's release, published by a build that knows no roots
    // beside the chain: the player refuses it.
    const fs::path other = dir / "other" / "client-updates" / "playtest";
    writeFiles(payload, {{"pellgard.exe", clientScript(0)}, {"data/notes.txt", "two"}});
    ASSERT_EQ(publisherRun({"publish", payload.string(), compiledFile, compiledId, "2",
                            other.string()})
                  .exitCode,
              0);
    fs::copy(out / "roots", other / "roots");

    const fs::path store = dir / "store";
    const int lock = ::open(KELVARIS_TEST_SERVER_LOCK, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_TRUE(lock >= 0 && flock(lock, LOCK_EX) == 0);
    {
        LoopbackServer server(StaticServer::port);
        serveTree(server, out, base);
        // The checks over the base URL see what the players see.
        const std::string url = server.origin() + base;
        EXPECT_TRUE(run({"root-check", url}).out.starts_with("CHECKED root=15\n"));
        EXPECT_EQ(run({"check", url}).exitCode, 0);
        const Outcome fetched = runProgram(rootsBootstrap, {"fetch", store.string()});
        EXPECT_EQ(fetched.exitCode, 0) << fetched.err;
        EXPECT_TRUE(fetched.out.starts_with("OK release=1 ")) << fetched.out;
        for (int version = 2; version <= 16; ++version)
            EXPECT_EQ(server.requestCount(base + "roots/" + std::to_string(version)), 3u) << version;
    }
    {
        LoopbackServer server(StaticServer::port);
        serveTree(server, other, base);
        EXPECT_EQ(runProgram(rootsBootstrap, {"fetch", store.string()}).err,
                  reject("bad_signature"));
        EXPECT_TRUE(runProgram(rootsBootstrap, {"active", store.string()})
                        .out.starts_with("OK release=1 "));
    }
    // Support sees the root the store follows, and the release read with
    // the keys that root keeps readable.
    const std::string report = runProgram(rootsBootstrap, {"report", store.string()}).out;
    EXPECT_NE(report.find("trust root: version 15\n"), std::string::npos) << report;
    EXPECT_NE(report.find("files: every file verifies\n"), std::string::npos) << report;
    ::close(lock);
}

// What players would refuse is not published, with their code.
TEST_F(TrustRootPublisher, RefusesARootPlayersWouldRefuse) {
    const auto [aFile, aHex] = keygen("root-a");
    const std::string compiledFile = testSigningKey.string();
    struct Case {
        const char* name;
        std::vector<std::string> changes;
        std::vector<std::pair<std::string, std::string>> signers;
        const char* code;
    };
    const Case cases[] = {
        {"signed by its new root key alone", {"--key", "root-a:root:" + aHex, "--key", compiledId + ":release"},
         {{aFile, "root-a"}}, "REJECT root_threshold\n"},
        {"signed by the old root key alone", {"--key", "root-a:root:" + aHex, "--key", compiledId + ":release"},
         {{compiledFile, compiledId}}, "REJECT root_threshold\n"},
        {"a threshold its root keys cannot meet", {"--threshold", "2"},
         {{compiledFile, compiledId}}, "REJECT root_format\n"},
        {"valid for no day", {"--valid-days", "0"}, {{compiledFile, compiledId}},
         "REJECT valid_days\n"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const Outcome published = nextRoot(row.changes, row.signers);
        EXPECT_TRUE(published.err.starts_with(row.code)) << published.err;
        EXPECT_FALSE(fs::exists(out / "roots" / "2"));
    }
    // Within the warning window, the check says so.
    const Outcome soon = nextRoot({"--valid-days", "20"}, {{compiledFile, compiledId}});
    ASSERT_EQ(soon.exitCode, 0) << soon.err;
    EXPECT_TRUE(run({"root-check", out.string()}).err.starts_with("REJECT expires_soon\nroots/2: "));
    EXPECT_EQ(run({"root-check", out.string(), "--warn-days", "10"}).exitCode, 0);
}

}  // namespace
}  // namespace kelvaris::testing
