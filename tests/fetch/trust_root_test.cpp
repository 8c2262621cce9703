// The chain of trust roots, followed by the fetch against a scripted server
// on 127.0.0.1: each step judged against the root trusted before it, the
// newest kept in the store, and the keys it names used for new and stored
// releases.
#include "fetch/served_release.hpp"

#include "fetch/trust_roots.hpp"

#include <gtest/gtest.h>

#include <kelvaris/http_update.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kelvaris::testing {
namespace {

using update::detail::KeyUse;
constexpr std::uint64_t day = 86400;

// A player whose first root (compiled) lists three root keys, two of which
// sign the next version, and the release key "k1".
class RootChain : public ::testing::Test {
protected:
    RootChain() {
        policy.trustRoots = Policy::TrustRoots::Followed;
        policy.trustRoot = rootText(1, 2, first(), wallClock() + 365 * day);
    }
    std::vector<Listed> first() const {
        return {{"r1", &r1, KeyUse::Root}, {"r2", &r2, KeyUse::Root},
                {"r3", &r3, KeyUse::Root}, {"k1", &k1, KeyUse::Release}};
    }
    // The first root's keys with the release key "k1" retired for "k2".
    std::vector<Listed> rotated() const {
        return {{"r1", &r1, KeyUse::Root},    {"r2", &r2, KeyUse::Root},
                {"r3", &r3, KeyUse::Root},    {"k1", &k1, KeyUse::Retired},
                {"k2", &k2, KeyUse::Release}};
    }
    // Version `version` with the first root's keys, signed by r1 and r2.
    Served plain(std::uint64_t version, std::uint64_t expires = wallClock() + 365 * day) const {
        const std::string text = rootText(version, 2, first(), expires);
        return {version, text, signaturesOf(text, {{"r1", &r1}, {"r2", &r2}})};
    }
    update::Result fetch(const fs::path& root, LoopbackServer& server) {
        const update::HttpSource source{server.origin() + "/rel/", true, 10000};
        return update::fetchAndInstall(root, policy, source);
    }

    KeyPair r1, r2, r3, k1, k2, n1, n2;
    Policy policy = policyFor(k1);
    TempDir dir;
};

// Each chain from the compiled root 1, served at roots/2, roots/3, ...
TEST_F(RootChain, EachStepIsJudgedAgainstTheRootBeforeIt) {
    const PublishedRelease byK1 = makeRelease(k1, 1, releaseFiles("k1"));
    const PublishedRelease byK2 = makeRelease(k2, 1, releaseFiles("k2"), "k2");
    const std::uint64_t later = wallClock() + 365 * day;
    const auto signedBy = [&](std::uint64_t number, const std::string& text,
                              const std::vector<Signer>& signers) {
        return Served{number, text, signaturesOf(text, signers)};
    };
    const std::string rotatedTwo = rootText(2, 2, rotated(), later);
    // Root 2 lists r1 a second time under another id.
    const std::string doubled =
        rootText(2, 2,
                 {{"r1", &r1, KeyUse::Root}, {"r1again", &r1, KeyUse::Root},
                  {"r2", &r2, KeyUse::Root}, {"k1", &k1, KeyUse::Release}},
                 later);
    const std::string newRootKeys = rootText(
        2, 2, {{"n1", &n1, KeyUse::Root}, {"n2", &n2, KeyUse::Root}, {"k1", &k1, KeyUse::Release}},
        later);
    std::vector<Listed> revokingK2 = first();
    revokingK2.push_back({"k2", &k2, KeyUse::Revoked});
    const std::string unrevoked = rootText(3, 2, rotated(), later);

    struct Case {
        const char* name;
        std::vector<Served> roots;
        const PublishedRelease* served;
        const char* code;  // nullptr: installed
        std::uint64_t stored;
    };
    const Case cases[] = {
        // Accepted.
        {"2 of 3 root keys rotate the release key, an unknown signer ignored",
         {signedBy(2, rotatedTwo, {{"r1", &r1}, {"zz", &n1}, {"r3", &r3}})}, &byK2, nullptr, 2},
        {"an expired root in the middle",
         {plain(2, wallClock() - day), plain(3)}, &byK1, nullptr, 3},
        {"no root 2 at all", {}, &byK1, nullptr, 0},
        {"the new key's release before its root", {}, &byK2, "bad_signature", 0},
        // Refused: nothing is installed, the roots accepted before stay.
        {"a key listed twice counts once",
         {signedBy(2, doubled, {{"r1", &r1}, {"r2", &r2}}),
          signedBy(3, rootText(3, 2, first(), later), {{"r1", &r1}, {"r1again", &r1}})},
         &byK1, "root_threshold", 2},
        {"a version that skips", {signedBy(2, plain(3).document, {{"r1", &r1}, {"r2", &r2}})},
         &byK1, "root_version", 0},
        {"a version that repeats", {signedBy(2, policy.trustRoot, {{"r1", &r1}, {"r2", &r2}})},
         &byK1, "root_version", 0},
        {"a root served under the wrong number", {plain(2), {3, plain(2).document, plain(2).signatures}},
         &byK1, "root_version", 2},
        {"the old root's threshold missing",
         {signedBy(2, newRootKeys, {{"r1", &r1}, {"n1", &n1}, {"n2", &n2}})}, &byK1,
         "root_threshold", 0},
        {"the new root's threshold missing",
         {signedBy(2, newRootKeys, {{"r1", &r1}, {"r2", &r2}, {"n1", &n1}})}, &byK1,
         "root_threshold", 0},
        {"a root without its signatures", {{2, plain(2).document, std::nullopt}}, &byK1,
         "root_threshold", 0},
        {"an expired newest root", {plain(2, wallClock() - day)}, &byK1, "root_expired", 2},
        {"a revoked key listed for releases again",
         {signedBy(2, rootText(2, 2, revokingK2, later), {{"r1", &r1}, {"r2", &r2}}),
          signedBy(3, unrevoked, {{"r1", &r1}, {"r2", &r2}})},
         &byK2, "root_unrevoked", 2},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        LoopbackServer server;
        for (const Served& root : row.roots) serveRoot(server, root);
        serveRelease(server, *row.served);
        const fs::path root = dir / row.name;
        const std::string code = codeOf([&] { fetch(root, server); });
        EXPECT_EQ(code, row.code ? row.code : "");
        EXPECT_EQ(storedVersion(root, policy), row.stored);
        if (row.code)
            EXPECT_EQ(stateOf(root), "");
        else
            EXPECT_EQ(activeOutcome(root, policy), "release 1");
    }
}

// A missing next root answered 403, as object stores answer for a name they
// do not hold, ends the walk like a 404.
TEST_F(RootChain, AForbiddenNextRootEndsTheWalk) {
    LoopbackServer server;
    serveRoot(server, plain(2));
    server.route("/rel/roots/3", replyWith("403 Forbidden", ""));
    serveRelease(server, makeRelease(k1, 1, releaseFiles("one")));
    const fs::path root = dir / "store";
    fetch(root, server);
    EXPECT_EQ(storedVersion(root, policy), 2u);
    EXPECT_EQ(server.requestCount("/rel/roots/3"), 1u);
}

// The roots come from the mirror the manifest comes from: a primary whose
// chain cannot be followed is passed over, and the mirror's chain and
// release are taken.
TEST_F(RootChain, AMirrorWhoseChainCannotBeFollowedIsPassedOver) {
    LoopbackServer primary;
    LoopbackServer mirror;
    const PublishedRelease release = makeRelease(k1, 1, releaseFiles("one"));
    serveRelease(primary, release);
    primary.route("/rel/roots/2", replyWith("503 Service Unavailable", ""));
    serveRoot(mirror, plain(2));
    serveRelease(mirror, release);
    update::HttpSource source{primary.origin() + "/rel/", true, 10000};
    source.mirrorUrls = {mirror.origin() + "/rel/"};
    const fs::path root = dir / "store";
    EXPECT_EQ(update::fetchAndInstall(root, policy, source).mirror, source.mirrorUrls[0]);
    EXPECT_EQ(storedVersion(root, policy), 2u);
    EXPECT_EQ(primary.requestCount("/rel/release.manifest"), 0u);
}

// A long-lived chain: 15 roots in one run, each rotating the release key and
// root 5 revoking the compiled one. A release signed by the key only root 15
// lists is installed; the revoked key is refused for a new release and for
// the release the store holds.
TEST_F(RootChain, FifteenRootsFollowedInOneRunAndTheRevokedKeyRefused) {
    std::vector<std::unique_ptr<KeyPair>> releaseKeys;
    LoopbackServer server;
    std::vector<Listed> keys = first();
    for (std::uint64_t version = 2; version <= 15; ++version) {
        for (Listed& k : keys)
            if (k.use == KeyUse::Release) k.use = KeyUse::Retired;
        if (version == 5) keys[3].use = KeyUse::Revoked;  // "k1"
        releaseKeys.push_back(std::make_unique<KeyPair>());
        keys.push_back({"k" + std::to_string(version), releaseKeys.back().get(), KeyUse::Release});
        const std::string text = rootText(version, 2, keys, wallClock() + 365 * day);
        serveRoot(server, {version, text, signaturesOf(text, {{"r2", &r2}, {"r3", &r3}})});
    }
    const fs::path root = dir / "store";
    installDirectly(root, policy, makeRelease(k1, 1, releaseFiles("one")), dir.path());

    serveRelease(server, makeRelease(k1, 2, releaseFiles("two by k1")));
    EXPECT_CODE(fetch(root, server), "bad_signature");
    EXPECT_EQ(storedVersion(root, policy), 15u);
    EXPECT_EQ(activeOutcome(root, policy), "REJECT key_revoked");

    serveRelease(server, makeRelease(*releaseKeys.back(), 2, releaseFiles("two"), "k15"));
    EXPECT_EQ(fetch(root, server).release, 2u);
    EXPECT_EQ(activeOutcome(root, policy), "release 2");
    for (std::uint64_t version = 2; version <= 15; ++version)
        EXPECT_EQ(server.requestCount("/rel/roots/" + std::to_string(version)), 1u) << version;
    EXPECT_EQ(server.requestCount("/rel/roots/16"), 2u);
}

// At most 256 versions per run, the next run going on from there; a root
// or a signature file above the byte limit is refused.
TEST_F(RootChain, BoundedInStepsAndBytes) {
    {
        LoopbackServer server;
        for (std::uint64_t version = 2; version <= 260; ++version) serveRoot(server, plain(version));
        serveRelease(server, makeRelease(k1, 1, releaseFiles("one")));
        const fs::path root = dir / "steps";
        fetch(root, server);
        EXPECT_EQ(storedVersion(root, policy), 257u);
        EXPECT_EQ(server.requestCount("/rel/roots/258"), 0u);
        fetch(root, server);
        EXPECT_EQ(storedVersion(root, policy), 260u);
    }
    policy.maxRootBytes = 1024;
    // Thirty keys make a root of about 3 KiB.
    std::vector<Listed> many = first();
    std::vector<std::unique_ptr<KeyPair>> extra;
    for (int i = 0; i < 26; ++i) {
        extra.push_back(std::make_unique<KeyPair>());
        many.push_back({"x" + std::to_string(i), extra.back().get(), KeyUse::Retired});
    }
    const std::string large = rootText(2, 2, many, wallClock() + day);
    std::vector<Signer> signers;
    for (int i = 0; i < 12; ++i) signers.push_back({"r1", &r1});
    struct Case {
        const char* name;
        Served root;
    };
    const Case cases[] = {
        {"a root above the limit", {2, large, signaturesOf(large, {{"r1", &r1}, {"r2", &r2}})}},
        {"signatures above the limit", {2, plain(2).document, signaturesOf(plain(2).document, signers)}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        LoopbackServer server;
        serveRoot(server, row.root);
        serveRelease(server, makeRelease(k1, 1, releaseFiles("one")));
        const fs::path root = dir / row.name;
        EXPECT_CODE(fetch(root, server), "root_limit");
        EXPECT_EQ(storedVersion(root, policy), 0u);
    }
}

// A server that later removes old roots: a player who has them goes on from
// its stored root; one who has not stays at its compiled root.
TEST_F(RootChain, OldRootsRemovedLaterDoNotMatterToAPlayerWhoHasThem) {
    const fs::path root = dir / "store";
    {
        LoopbackServer server;
        serveRoot(server, plain(2));
        serveRoot(server, plain(3));
        serveRelease(server, makeRelease(k1, 1, releaseFiles("one")));
        fetch(root, server);
    }
    LoopbackServer server;
    serveRoot(server, plain(4));
    serveRelease(server, makeRelease(k1, 2, releaseFiles("two")));
    EXPECT_EQ(fetch(root, server).release, 2u);
    EXPECT_EQ(storedVersion(root, policy), 4u);
    EXPECT_EQ(server.requestCount("/rel/roots/2"), 0u);
    const fs::path fresh = dir / "fresh";
    fetch(fresh, server);
    EXPECT_EQ(storedVersion(fresh, policy), 0u);
}

// A stored root damaged on disk is set aside and the chain walked again from
// the compiled root; a compiled root newer than the stored one wins.
TEST_F(RootChain, TrustRootDamagedOnDiskIsWalkedAgain) {
    LoopbackServer server;
    serveRoot(server, plain(2));
    serveRoot(server, plain(3));
    serveRelease(server, makeRelease(k1, 1, releaseFiles("one")));
    const fs::path root = dir / "store";
    fetch(root, server);
    std::string record = readFile(root / "trust-root-v1");
    record[record.size() - 10] ^= 1;
    writeFile(root / "trust-root-v1", record);
    EXPECT_EQ(activeOutcome(root, policy), "release 1");
    fetch(root, server);
    EXPECT_EQ(storedVersion(root, policy), 3u);
    EXPECT_EQ(readFile(root / "trust-root-v1.damaged"), record);
    EXPECT_EQ(server.requestCount("/rel/roots/2"), 2u);

    policy.trustRoot = plain(5).document;
    const std::size_t fourth = server.requestCount("/rel/roots/4");
    fetch(root, server);
    EXPECT_EQ(storedVersion(root, policy), 5u);
    EXPECT_EQ(server.requestCount("/rel/roots/6"), 1u);
    EXPECT_EQ(server.requestCount("/rel/roots/4"), fourth);
}

// A routine rotation costs players nothing: the release that the retired
// key signed is read back and launched as before, and the first release of
// the new key takes its unchanged files from it.
TEST_F(RootChain, KeyRotationKeepsTheStoredReleases) {
    const fs::path root = dir / "store";
    const Files files = filesWith("client one\n", std::string(100000, 'b'), "small\n");
    installDirectly(root, policy, makeRelease(k1, 1, files), dir.path());
    LoopbackServer server;
    const std::string text = rootText(2, 2, rotated(), wallClock() + 365 * day);
    serveRoot(server, {2, text, signaturesOf(text, {{"r1", &r1}, {"r2", &r2}})});
    serveRelease(server, makeRelease(k2, 2, filesWith("client two\n", files[1].second,
                                                      files[2].second), "k2"));
    EXPECT_EQ(fetch(root, server).release, 2u);
    std::size_t seen = 0;
    EXPECT_EQ(releaseFilesAskedSince(server, seen), std::vector<std::string>{"pellgard_gl_x64.exe"});
    EXPECT_EQ(activeOutcome(root, policy), "release 2");
    // A local install trusts the stored root's release keys as the fetch does.
    EXPECT_EQ(installDirectly(root, policy, makeRelease(k2, 3, files, "k2"), dir.path()).release,
              3u);
    EXPECT_CODE(installDirectly(root, policy, makeRelease(k1, 4, files), dir.path()),
                "bad_signature");
}

// A walk that accepts no root makes no store: offline, nothing is created.
TEST_F(RootChain, AnUnreachableServerMakesNoStore) {
    const fs::path root = dir / "store";
    std::string origin;
    {
        LoopbackServer gone;
        origin = gone.origin();
    }
    const update::HttpSource source{origin + "/rel/", true, 10000};
    EXPECT_CODE(update::fetchAndInstall(root, policy, source), "http_transfer");
    EXPECT_FALSE(fs::exists(root));
}

// A policy that follows no chain asks for no root and keeps none: the
// library as it was before trust roots.
TEST_F(RootChain, TrustRootsNotFollowedAskNothing) {
    LoopbackServer server;
    serveRoot(server, plain(2));
    serveRelease(server, makeRelease(k1, 1, releaseFiles("one")));
    policy.trustRoots = Policy::TrustRoots::Compiled;
    const fs::path root = dir / "store";
    fetch(root, server);
    EXPECT_EQ(server.requestCount("/rel/roots/2"), 0u);
    EXPECT_FALSE(fs::exists(root / "trust-root-v1"));
}

}  // namespace
}  // namespace kelvaris::testing
