// The check command as a real process: the served manifest of a tree or of a
// base URL, verified, fails when it expires within the days warned of. The
// clock is moved with faketime.
#include "publish/publish_support.hpp"

#include "compiled_policy.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace kelvaris::testing {
namespace {

// Publishes one release and checks it again and again with only the clock and the warning window
// changing, so every difference between the cases comes from those two. The tree itself is left
// alone until the signature is spoiled at the end.
TEST(PublishCheck, FailsInsideTheWarningWindowAndOnceExpired) {
    TempDir dir;
    const fs::path out = dir / "www" / "client-updates" / "playtest";
    writeFiles(dir / "payload", {{"pellgard.exe", "client"}, {"data/a.bin", "a"}});
    ASSERT_EQ(publisherRun({"publish", (dir / "payload").string(), testSigningKey.string(),
                            std::string(tool::compiledKeyId), "4", out.string(), "--valid-days",
                            "10"})
                  .exitCode,
              0);
    // The expected texts are built from the published manifest, because its expiry depends on when
    // the test ran.
    const std::string manifest = readFile(out / "release.manifest");
    const std::string expires = expiresLine(manifest);
    // Takes off the first eight characters and the last one, leaving the bare date: a line of 30
    // characters yields the 21 from index 8 to 28. A line shorter than eight characters would make
    // substr throw.
    const std::string date = expires.substr(8, expires.size() - 9);
    // The whole of standard output, the same for the tree and the URL, so both ways of reading
    // must arrive at the same manifest bytes.
    const std::string checked =
        "CHECKED release=4 manifest=" + sha256Hex(manifest) + "\n" + expires;
    const auto soon = [&](const std::string& days) {
        return reject("expires_soon") + "release.manifest: release 4 expires " + date +
               ", in less than " + days + " days: renew it\n";
    };
    const std::string expired = reject("manifest_time") + "release.manifest: release 4 expired " +
                                date + ": every player's update is refused until it is renewed\n";

    // The server's root is www, so the URL repeats the directories below it.
    LoopbackServer server;
    serveTree(server, dir / "www", "/");
    const std::string url =
        "http://127.0.0.1:" + std::to_string(server.port()) + "/client-updates/playtest/";

    // In each case exactly one of out and err is filled; an empty err also stands for an expected
    // success.
    struct Case {
        const char* name;
        std::string target;
        std::string clock;  // faketime's, "" for the real clock
        std::vector<std::string> warn;
        std::string out, err;
    };
    // The release is valid for ten days, so +4d leaves six, inside a window of 7 but outside one
    // of 5, and +11d is a day past the end. The case with 0 warning days shows that a window of
    // nothing does not excuse an expired manifest. The margins are about a day or more, so the
    // seconds the test itself takes do not matter.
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
        // Both refusals, expiring soon and expired, exit with 2; the text on standard error tells
        // them apart.
        EXPECT_EQ(outcome.exitCode, c.err.empty() ? 0 : 2);
        EXPECT_EQ(outcome.out, c.out);
        EXPECT_EQ(outcome.err, c.err);
    }

    // What players would refuse is refused with their code.
    writeFile(out / "release.signature", std::string(64, 'x'));
    EXPECT_EQ(publisherRun({"check", out.string()}).err, reject("bad_signature"));
}

// A base URL read as a player reads it: each planted fault is one line
// naming what is wrong, a problem fails the check, a warning does not.
TEST(PublishCheck, ReadsABaseUrlAsAPlayerAndFlagsEachPlantedFault) {
    TempDir dir;
    const fs::path out = dir / "www" / "rel";
    // Both releases share these 64 KiB and differ only in the tag at the end, so data/a.bin has a
    // different hash in each. A long run of one byte also compresses well, which the search for a
    // compressed form below relies on.
    const std::string big(64 * 1024, 'z');
    // Both releases go to the same output directory, each from a payload directory of its own. The
    // lambda must return nothing, since ASSERT_EQ leaves it by a plain return.
    const auto publish = [&](const std::string& number, const std::string& tag) {
        writeFiles(dir / ("payload-" + number),
                   {{"pellgard.exe", "client " + tag}, {"data/a.bin", big + tag}});
        ASSERT_EQ(publisherRun({"publish", (dir / ("payload-" + number)).string(),
                                testSigningKey.string(), std::string(tool::compiledKeyId), number,
                                out.string()})
                      .exitCode,
                  0);
    };
    publish("4", "four");
    // Must be read before the second publish, which puts the manifest of release 5 in its place.
    const std::string four = readFile(out / "release.manifest");
    publish("5", "five");
    const std::string manifest = readFile(out / "release.manifest");
    const std::string digest = sha256Hex(manifest);
    // Where players ask for it: the hint file says the files are served by
    // hash.
    const std::string file = "by-hash/" + sha256Hex(big + "five");
    // A compressed form is named by the hash of the uncompressed contents plus a suffix, so it is
    // found by its prefix.
    std::string compressed;
    for (const auto& item : fs::directory_iterator(out / "compressed"))
        if (item.path().filename().string().starts_with(sha256Hex(big + "five")))
            compressed = "compressed/" + item.path().filename().string();
    // With an empty name the case below would plant its reply at the directory /rel/ instead of at
    // a file.
    ASSERT_FALSE(compressed.empty());

    struct Case {
        const char* name;
        std::function<void(LoopbackServer&)> plant;
        std::vector<std::string> arguments;  // after the URL
        int exitCode;
        std::vector<std::string> lines;  // the beginnings of the lines on standard error
    };
    const std::vector<Case> cases = {
        {"a good mirror", [](LoopbackServer&) {}, {}, 0, {}},
        {"a file missing",
         [&](LoopbackServer& s) { s.route("/rel/" + file, replyWith("404 Not Found", "")); }, {},
         2, {"PROBLEM http_status " + file + ": missing (404)", "REJECT http_status"}},
        {"a file with wrong bytes",
         [&](LoopbackServer& s) { s.route("/rel/" + file, ok(big + "fivf")); }, {}, 2,
         {"PROBLEM file_hash " + file + ": not the bytes", "REJECT file_hash"}},
        {"a stale mirror", [](LoopbackServer&) {}, {"--release", "6"}, 2,
         {"PROBLEM downgrade release.manifest: serves release 5, below release 6",
          "REJECT downgrade"}},
        {"a cache holding the earlier manifest",
         [&](LoopbackServer& s) {
             // The reply depends on the query: a plain request gets release 4, as from a cache,
             // and one with a query gets release 5, as from the server itself. The published
             // release.signature belongs to release 5, hence the warning that comes first.
             s.handle("/rel/release.manifest", [&](const Request& request) {
                 return ok(request.query.empty() ? four : manifest);
             });
         },
         {}, 2,
         {"WARNING release.signature: not the signature of release.manifest",
          "PROBLEM downgrade release.manifest: caches serve release 4, the server itself "
          "release 5",
          "REJECT downgrade"}},
        {"a signature by digest that does not match",
         [&](LoopbackServer& s) {
             // Only the copy named by the manifest's digest is spoiled; release.signature stays as
             // published, yet the check must still be refused.
             s.route("/rel/signatures/" + digest, ok(std::string(64, 'x')));
         },
         {}, 2,
         {"WARNING release.signature: not the signature of release.manifest",
          "REJECT bad_signature"}},
        {"a compressed form that does not decode",
         [&](LoopbackServer& s) { s.route("/rel/" + compressed, ok(std::string(40, 'q'))); }, {},
         0, {"WARNING " + compressed + ": "}},
        {"a manifest cached for a day",
         [&](LoopbackServer& s) {
             // The bytes are the right ones and only the header is at fault, so this is a warning
             // and the exit code stays 0.
             s.route("/rel/release.manifest", ok(manifest, "Cache-Control: max-age=86400\r\n"));
         },
         {}, 0, {"WARNING release.manifest: Cache-Control \"max-age=86400\""}},
        {"files kept from caches",
         [&](LoopbackServer& s) {
             // The opposite of the manifest's case: a file addressed by its hash keeps its
             // contents, so here it is the ban on caching that is flagged.
             s.route("/rel/" + file, ok(big + "five", "Cache-Control: no-store\r\n"));
         },
         {}, 0, {"WARNING " + file + ": Cache-Control \"no-store\""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each case keeps one planted fault from reaching the next. The fault is
        // planted after the tree is served, so that it replaces the good reply.
        LoopbackServer server;
        serveTree(server, dir / "www", "/");
        c.plant(server);
        std::vector<std::string> arguments = {"check", server.origin() + "/rel/"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const Outcome outcome = publisherRun(arguments);
        EXPECT_EQ(outcome.exitCode, c.exitCode);
        std::vector<std::string> lines;
        // Splits at newlines: "ab\nc\n" gives "ab" from 0 to 2 and "c" from 3 to 4, then the
        // search from 5 finds nothing and ends the loop. Text after the last newline would be
        // dropped.
        for (std::size_t at = 0, end; (end = outcome.err.find('\n', at)) != std::string::npos;
             at = end + 1)
            lines.push_back(outcome.err.substr(at, end - at));
        // A rejection may add the line of what it is about.
        if (c.exitCode != 0 && !lines.empty() && !lines.back().starts_with("REJECT"))
            lines.pop_back();
        // Equal counts keep the index into c.lines within range below, and make an unexpected
        // extra finding fail the case.
        ASSERT_EQ(lines.size(), c.lines.size()) << outcome.err;
        for (std::size_t k = 0; k < lines.size(); ++k)
            EXPECT_TRUE(lines[k].starts_with(c.lines[k])) << lines[k];
        // Compares two truths: the CHECKED line must be there when the check passes, even with
        // warnings, and must be absent when it fails.
        EXPECT_EQ(outcome.out.starts_with("CHECKED release=5"), c.exitCode == 0);
    }
}

}  // namespace
}  // namespace kelvaris::testing
