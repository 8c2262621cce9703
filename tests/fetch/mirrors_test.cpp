// fetchAndInstall through a list of release servers, each a scripted
// loopback server of its own: the manifest comes from the first mirror that
// serves one that verifies and is not below the active release, the files
// from that mirror first and from the others when it fails them, and a fetch
// that no mirror can serve fails with the most telling failure.
#include "fetch/served_release.hpp"
#include "fetch/release_support.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace kelvaris::testing {
namespace {

using update::HttpSource;

// What one mirror serves.
enum class Serves {
    Nothing,       // refuses connections
    Unavailable,   // 503 for everything
    Stale,         // release 4, below the active release 5
    Active,        // release 5
    Fresh,         // release 6
    WrongSigned,   // release 6 with a signature of another key
};

const char* name(Serves serves) {
    switch (serves) {
        case Serves::Nothing: return "refusing";
        case Serves::Unavailable: return "503";
        case Serves::Stale: return "stale";
        case Serves::Active: return "active";
        case Serves::Fresh: return "fresh";
        case Serves::WrongSigned: return "wrong signature";
    }
    return "?";
}

// The origin of a port nothing listens on: a server's, once it has closed.
std::string refusingOrigin() {
    const LoopbackServer closed;
    return closed.origin();
}

class MirrorsTest : public ::testing::Test {
protected:
    // Three mirrors serving `serves`, in that order; release 5 active when
    // `active` is set.
    HttpSource mirrors(const std::vector<Serves>& serves) {
        std::vector<std::string> bases;
        for (const Serves s : serves) {
            auto& server = servers.emplace_back(std::make_unique<LoopbackServer>());
            std::string origin = server->origin();
            switch (s) {
                case Serves::Nothing:
                    server.reset();
                    origin = refusingOrigin();
                    break;
                case Serves::Unavailable:
                    for (const PublishedRelease* r : {&five, &six}) {
                        server->route(signatureUrl(*r), replyWith("503 Unavailable", ""));
                        for (const auto& [path, contents] : r->files)
                            server->route(fileUrl(*r, path), replyWith("503 Unavailable", ""));
                    }
                    server->route("/rel/release.manifest", replyWith("503 Unavailable", ""));
                    break;
                case Serves::Stale: serveRelease(*server, four); break;
                case Serves::Active: serveRelease(*server, five); break;
                case Serves::Fresh: serveRelease(*server, six); break;
                case Serves::WrongSigned: {
                    serveRelease(*server, six);
                    const std::string wrong = stranger.signString(six.manifest);
                    server->route(signatureUrl(six), ok(wrong));
                    server->route("/rel/release.signature", ok(wrong));
                    break;
                }
            }
            bases.push_back(origin + "/rel/");
        }
        HttpSource source{bases.front(), true, 10000};
        source.mirrorUrls.assign(bases.begin() + 1, bases.end());
        return source;
    }

    TempDir dir;
    fs::path root = dir / "store";
    KeyPair key;
    KeyPair stranger;
    Policy policy = policyFor(key);
    PublishedRelease four = makeRelease(key, 4, releaseFiles("four"));
    PublishedRelease five = makeRelease(key, 5, releaseFiles("five"));
    PublishedRelease six = makeRelease(key, 6, releaseFiles("six"));
    std::vector<std::unique_ptr<LoopbackServer>> servers;
};

TEST_F(MirrorsTest, TheManifestComesFromTheFirstMirrorServingAnAcceptableOne) {
    using S = Serves;
    struct Case {
        std::vector<Serves> serves;
        const char* code;    // nullptr: success
        std::uint64_t release;  // active afterwards
        std::size_t mirror;     // the mirror the receipt names (0: none)
    };
    const Case cases[] = {
        // One is taken past those that fail; a stale one is passed over.
        {{S::Nothing, S::Stale, S::Fresh}, nullptr, 6, 2},
        {{S::Unavailable, S::Fresh, S::Stale}, nullptr, 6, 1},
        {{S::WrongSigned, S::Stale, S::Fresh}, nullptr, 6, 2},
        {{S::Fresh, S::Nothing, S::Nothing}, nullptr, 6, 0},
        // The active release from a mirror is current: nothing further is asked.
        {{S::Nothing, S::Active, S::Fresh}, nullptr, 5, 1},
        // None serves one: the most telling failure.
        {{S::Nothing, S::Stale, S::Unavailable}, "downgrade", 5, 0},
        {{S::Stale, S::Stale, S::Stale}, "downgrade", 5, 0},
        {{S::Nothing, S::WrongSigned, S::Stale}, "bad_signature", 5, 0},
        {{S::Stale, S::Unavailable, S::WrongSigned}, "bad_signature", 5, 0},
        {{S::Unavailable, S::Nothing, S::Nothing}, "http_status", 5, 0},
        {{S::Nothing, S::Nothing, S::Unavailable}, "http_transfer", 5, 0},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const Serves s : c.serves) label += std::string(name(s)) + " ";
        SCOPED_TRACE(label);
        const TempDir scratch;
        const fs::path store = scratch / "store";
        installDirectly(store, policy, five, scratch.path());
        servers.clear();
        const HttpSource source = mirrors(c.serves);
        std::string code;
        std::string mirror;
        try {
            mirror = update::fetchAndInstall(store, policy, source).mirror;
        } catch (const update::Error& error) {
            code = error.what();
        }
        EXPECT_EQ(code, c.code ? c.code : "");
        EXPECT_EQ(activeOutcome(store, policy), "release " + std::to_string(c.release));
        EXPECT_EQ(mirror, c.mirror == 0 ? "" : source.mirrorUrls[c.mirror - 1]);
    }
}

// Several object stores answer 403 for a key they do not hold: a signature
// by digest answered so is looked for under the fixed name.
TEST_F(MirrorsTest, AForbiddenSignatureByDigestFallsBackToTheFixedName) {
    LoopbackServer server;
    serveRelease(server, six);
    server.route(signatureUrl(six), replyWith("403 Forbidden", "<Error>AccessDenied</Error>"));
    const HttpSource source{server.origin() + "/rel/", true, 10000};
    EXPECT_EQ(update::fetchAndInstall(root, policy, source).release, 6u);
    EXPECT_EQ(server.requestCount("/rel/release.signature"), 1u);
}

// What one mirror answers for the large file of release 6; every other
// file it serves as published.
enum class BigFile {
    Good,       // as published, a range with a 206
    Corrupt,    // its size, one byte wrong
    Missing,    // 404
    Cut,        // half of it, then the connection is reset
    Stalls,     // half of it, then silence
    Unavailable,  // 503
};

const char* name(BigFile big) {
    switch (big) {
        case BigFile::Good: return "good";
        case BigFile::Corrupt: return "corrupt";
        case BigFile::Missing: return "404";
        case BigFile::Cut: return "cut";
        case BigFile::Stalls: return "stalls";
        case BigFile::Unavailable: return "503";
    }
    return "?";
}

class MirroredFilesTest : public MirrorsTest {
protected:
    // Three mirrors serving release 6, each answering its large file as
    // `big` says; the stall period is short, so a stall ends soon.
    HttpSource filesFrom(const std::vector<BigFile>& big) {
        servers.clear();
        std::vector<std::string> bases;
        for (const BigFile b : big) {
            auto& server = *servers.emplace_back(std::make_unique<LoopbackServer>());
            serveRelease(server, release);
            const std::string& bytes = release.files[1].second;
            std::string corrupt = bytes;
            corrupt[corrupt.size() / 2] ^= 1;
            server.handle(fileUrl(release, "data/big.bin"), [=](const Request& request) {
                const std::size_t from = rangeStart(request.range);
                Reply reply = from > 0 ? partial(bytes, from) : ok(bytes);
                switch (b) {
                    case BigFile::Good: break;
                    case BigFile::Corrupt: reply = ok(corrupt); break;
                    case BigFile::Missing: reply = replyWith("404 Not Found", ""); break;
                    case BigFile::Unavailable: reply = replyWith("503 Unavailable", ""); break;
                    case BigFile::Cut:
                    case BigFile::Stalls:
                        reply = ok(bytes);
                        reply.sendBytes = bytes.size() / 2;
                        reply.end = b == BigFile::Cut ? Reply::End::Reset : Reply::End::Hold;
                        break;
                }
                return reply;
            });
            bases.push_back(server.origin() + "/rel/");
        }
        HttpSource source{bases.front(), true, 2000};
        source.mirrorUrls.assign(bases.begin() + 1, bases.end());
        return source;
    }

    // The requests of the large file each mirror had, each as the first
    // byte it asked for.
    std::vector<std::vector<std::size_t>> bigRequests() const {
        std::vector<std::vector<std::size_t>> asked;
        for (const auto& server : servers) {
            auto& mine = asked.emplace_back();
            for (const Request& request : server->log())
                if (request.path == fileUrl(release, "data/big.bin"))
                    mine.push_back(rangeStart(request.range));
        }
        return asked;
    }

    PublishedRelease release = makeRelease(
        key, 6, filesWith("client six\n", std::string(256 * 1024, 'b'), "small six\n"));
};

// Every file is verified, so any mirror's copy will do: a file that fails at
// one continues at the next, from the bytes it holds after a transport
// failure, from its first byte after wrong bytes, and never whole twice from
// one mirror without cause.
TEST_F(MirroredFilesTest, AFileThatFailsAtOneMirrorComesFromTheNext) {
    using B = BigFile;
    constexpr std::size_t held = 1;  // a continuation: some bytes were held
    struct Case {
        std::vector<BigFile> big;
        const char* code;  // nullptr: success
        // The first byte of each request of the large file, per mirror;
        // `held` stands for a continuation, whose first byte is above 0.
        std::vector<std::vector<std::size_t>> asked;
    };
    const Case cases[] = {
        // Wrong bytes are discarded: the next mirror sends the whole file.
        {{B::Corrupt, B::Good, B::Good}, nullptr, {{0}, {0}, {}}},
        {{B::Corrupt, B::Corrupt, B::Good}, nullptr, {{0}, {0}, {0}}},
        // A transport failure moves at once, and the bytes held continue.
        {{B::Missing, B::Good, B::Good}, nullptr, {{0}, {0}, {}}},
        {{B::Unavailable, B::Good, B::Good}, nullptr, {{0}, {0}, {}}},
        {{B::Cut, B::Good, B::Good}, nullptr, {{0}, {held}, {}}},
        {{B::Stalls, B::Good, B::Good}, nullptr, {{0}, {held}, {}}},
        {{B::Stalls, B::Corrupt, B::Good}, nullptr, {{0}, {held, 0}, {0}}},
        // Every mirror fails it: the most telling failure.
        {{B::Corrupt, B::Corrupt, B::Corrupt}, "file_hash", {{0}, {0}, {0}}},
        {{B::Missing, B::Corrupt, B::Stalls}, "file_hash", {{0}, {0}, {0}}},
        {{B::Missing, B::Unavailable, B::Missing}, "http_status", {{0}, {0}, {0}}},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const BigFile b : c.big) label += std::string(name(b)) + " ";
        SCOPED_TRACE(label);
        const TempDir scratch;
        const fs::path store = scratch / "store";
        const HttpSource source = filesFrom(c.big);
        EXPECT_EQ(codeOf([&] { update::fetchAndInstall(store, policy, source); }),
                  c.code ? c.code : "");
        std::vector<std::vector<std::size_t>> asked = bigRequests();
        for (auto& mine : asked)
            for (std::size_t& from : mine) from = std::min(from, held);
        EXPECT_EQ(asked, c.asked);
        if (!c.code) {
            EXPECT_EQ(activeOutcome(store, policy), "release 6");
        }
    }
}

// A mirror whose files fail again and again is asked for no more in that
// fetch: the files still to start go elsewhere at once.
TEST_F(MirrorsTest, AMirrorThatFailsRepeatedlyIsNotAskedAgain) {
    Files files{{"pellgard_gl_x64.exe", "client\n"}};
    for (int i = 0; i < 40; ++i)
        files.emplace_back("data/" + std::to_string(i) + ".txt", "file " + std::to_string(i));
    const PublishedRelease many = makeRelease(key, 6, files);
    LoopbackServer primary;
    LoopbackServer mirror;
    serveRelease(primary, many);
    serveRelease(mirror, many);
    for (const auto& [path, contents] : many.files)
        primary.route(fileUrl(many, path), replyWith("404 Not Found", ""));
    HttpSource source{primary.origin() + "/rel/", true, 10000};
    source.mirrorUrls = {mirror.origin() + "/rel/"};
    EXPECT_EQ(update::fetchAndInstall(root, policy, source).release, 6u);
    std::size_t seen = 0;
    EXPECT_LT(releaseFilesAskedSince(primary, seen).size(), many.files.size() / 2);
    seen = 0;
    EXPECT_EQ(releaseFilesAskedSince(mirror, seen).size(), many.files.size());
}

// A release whose hint file says it is served by hash is asked for each
// file's bytes once, below by-hash/ by their SHA-256; without that mark, by
// the release's own paths.
TEST_F(MirrorsTest, FilesAreAskedByHashOnlyWhenTheHintFileSaysSo) {
    struct Case {
        const char* hints;  // the hint file's text, nullptr for none
        bool byHash;
    };
    const Case cases[] = {
        {"KELVARIS-HINTS-V1\nby-hash\nend\n", true},
        {"KELVARIS-HINTS-V1\nend\n", false},
        {nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hints ? c.hints : "no hint file");
        const TempDir scratch;
        LoopbackServer server;
        serveRelease(server, six);
        if (c.hints) server.route(hintsUrl(six), ok(c.hints));
        for (const auto& [path, contents] : six.files) {
            const std::string byHash = "/rel/by-hash/" + sha256Hex(contents);
            server.route(c.byHash ? fileUrl(six, path) : byHash, replyWith("404 Not Found", ""));
            server.route(c.byHash ? byHash : fileUrl(six, path), ok(contents));
        }
        const HttpSource source{server.origin() + "/rel/", true, 10000};
        EXPECT_EQ(update::fetchAndInstall(scratch / "store", policy, source).release, 6u);
        std::size_t asked = 0;
        for (const std::string& path : server.requests())
            if (path.starts_with("/rel/by-hash/") || path.starts_with("/rel/releases/")) ++asked;
        EXPECT_EQ(asked, six.files.size());
    }
}

}  // namespace
}  // namespace kelvaris::testing
