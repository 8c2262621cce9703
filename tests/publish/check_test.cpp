// The check command as a real process: the served manifest of a tree or of a
// base URL, verified, fails when it expires within the days warned of. The
// clock is moved with faketime.
#include "publish/publish_support.hpp"

#include "compiled_policy.hpp"

#include <gtest/gtest.h>

namespace kelvaris::testing {
namespace {

TEST(PublishCheck, FailsInsideTheWarningWindowAndOnceExpired) {
    TempDir dir;
    const fs::path out = dir / "www" / "client-updates" / "playtest";
    writeFiles(dir / "payload", {{"pellgard.exe", "client"}, {"data/a.bin", "a"}});
    ASSERT_EQ(publisherRun({"publish", (dir / "payload").string(), testSigningKey.string(),
                            std::string(tool::compiledKeyId), "4", out.string(), "--valid-days",
                            "10"})
                  .exitCode,
              0);
    const std::string manifest = readFile(out / "release.manifest");
    const std::string expires = expiresLine(manifest);
    const std::string date = expires.substr(8, expires.size() - 9);
    const std::string checked =
        "CHECKED release=4 manifest=" + sha256Hex(manifest) + "\n" + expires;
    const auto soon = [&](const std::string& days) {
        return reject("expires_soon") + "release.manifest: release 4 expires " + date +
               ", in less than " + days + " days: renew it\n";
    };
    const std::string expired = reject("manifest_time") + "release.manifest: release 4 expired " +
                                date + ": every player's update is refused until it is renewed\n";

    LoopbackServer server;
    serveTree(server, dir / "www", "/");
    const std::string url =
        "http://127.0.0.1:" + std::to_string(server.port()) + "/client-updates/playtest/";

    struct Case {
        const char* name;
        std::string target;
        std::string clock;  // faketime's, "" for the real clock
        std::vector<std::string> warn;
        std::string out, err;
    };
    const std::vector<Case> cases = {
        // Ten days left.
        {"the tree, outside the default 7 days", out.string(), "", {}, checked, ""},
        {"the URL, outside the default 7 days", url, "", {}, checked, ""},
        {"the tree, within 11 days", out.string(), "", {"--warn-days", "11"}, "", soon("11")},
        // Six days left.
        {"the tree, within the default 7 days", out.string(), "+4d", {}, "", soon("7")},
        {"the URL, within the default 7 days", url, "+4d", {}, "", soon("7")},
        {"the tree, outside 5 days", out.string(), "+4d", {"--warn-days", "5"}, checked, ""},
        // Expired.
        {"the tree, expired", out.string(), "+11d", {"--warn-days", "0"}, "", expired},
        {"the URL, expired", url, "+11d", {}, "", expired},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments = {"check", c.target};
        arguments.insert(arguments.end(), c.warn.begin(), c.warn.end());
        const Outcome outcome =
            c.clock.empty() ? publisherRun(arguments) : atTime(c.clock, publisher, arguments);
        EXPECT_EQ(outcome.exitCode, c.err.empty() ? 0 : 2);
        EXPECT_EQ(outcome.out, c.out);
        EXPECT_EQ(outcome.err, c.err);
    }

    // What players would refuse is refused with their code.
    writeFile(out / "release.signature", std::string(64, 'x'));
    EXPECT_EQ(publisherRun({"check", out.string()}).err, reject("bad_signature"));
}

}  // namespace
}  // namespace kelvaris::testing
