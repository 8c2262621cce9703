// fetchAndInstall over real HTTPS: a published release tree served by nginx
// (HTTP/2 where the client asks for it) with certificates from a test CA. The
// server is the CTest fixture https_fixture.py, whose folder is named in
// KELVARIS_HTTPS_FIXTURE. The test CA is trusted on Linux through the default
// trust store (run_https_tests.sh mounts it there in a private mount
// namespace) and on Windows through the test builds' CA file of HttpSource.
#include "fetch/release_support.hpp"
#include "fetch/transfers.hpp"
#include "support/test_support.hpp"

#include <kelvaris/http_update.hpp>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace kelvaris::testing {
namespace {

using update::HttpSource;
using update::Result;

// The fixture's server: one tree behind three certificates, each on a port of
// its own, and behind a caching edge (https, the trusted certificate) in
// front of a plain origin; nginx's access logs.
class FixtureServer {
public:
    enum Server { Trusted, OtherHost, Untrusted, Edge };

    explicit FixtureServer(fs::path folder) : folder_(std::move(folder)) {
        std::ifstream described(plainPath(folder_ / "server"));
        std::string name;
        std::uint16_t port = 0;
        const char* names[] = {"trusted", "other-host", "untrusted", "edge"};
        while (described >> name >> port)
            for (int i = 0; i < 4; ++i)
                if (name == names[i]) ports_[i] = port;
        for (const std::uint16_t known : ports_)
            if (known == 0) throw std::runtime_error("the fixture names no port for each server");
    }

    fs::path docroot() const { return folder_ / "www"; }
    fs::path accessLog() const { return folder_ / "access.log"; }
    // The requests the edge passed on to its origin.
    fs::path originLog() const { return folder_ / "origin.log"; }
    fs::path caFile() const { return folder_ / "tls" / "test-ca.crt"; }
    // By name: the certificates name localhost, not an address.
    std::string origin(Server server) const {
        return "https://localhost:" + std::to_string(ports_[server]);
    }

private:
    fs::path folder_;
    std::uint16_t ports_[4] = {};
};

// How a publisher lays out a release: with its signature also stored under
// the manifest's digest, or (an older server) under the fixed name only.
enum class Layout { ByDigest, FixedOnly };

// Writes a release into the server's tree below folder, as a publisher would:
// release files, the signature by digest, the fixed names. With `age`, the
// fixed names were last modified that long ago.
void publish(const fs::path& folder, const PublishedRelease& release,
             Layout layout = Layout::ByDigest, std::chrono::seconds age = {}) {
    for (const auto& [path, contents] : release.files)
        writeFile(folder / release.directory() / path, contents);
    if (layout == Layout::ByDigest) writeFile(folder / "signatures" / release.digest, release.signature);
    for (const auto& [name, bytes] : {std::pair{"release.signature", &release.signature},
                                      std::pair{"release.manifest", &release.manifest}}) {
        writeFile(folder / name, *bytes);
        if (age.count() != 0)
            fs::last_write_time(plainPath(folder / name), fs::file_time_type::clock::now() - age);
    }
}

// A folder name for a case: its name with dashes for spaces and commas.
std::string slug(std::string text) {
    std::replace_if(text.begin(), text.end(), [](char c) { return c == ' ' || c == ','; }, '-');
    return text;
}

// One line of the access log.
struct Logged {
    std::string connection;
    std::string protocol;
    std::string status;
    std::string uri;
};

// The lines of requests below the URI prefix.
std::vector<Logged> linesBelow(const fs::path& log, const std::string& prefix) {
    std::vector<Logged> lines;
    std::istringstream text(fs::exists(plainPath(log)) ? readFile(log) : std::string());
    Logged line;
    while (text >> line.connection >> line.protocol >> line.status >> line.uri)
        if (line.uri.starts_with(prefix)) lines.push_back(line);
    return lines;
}

class HttpsFetchTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* folder = std::getenv("KELVARIS_HTTPS_FIXTURE");
        ASSERT_TRUE(folder) << "run through CTest: its fixture https_fixture.py serves the tree";
        server_.emplace(folder);
    }

    // A fresh folder on the server for one case, and its base URL. Folders
    // lie below one drawn for this run, so runs never share one.
    HttpSource folder(const std::string& name,
                      FixtureServer::Server server = FixtureServer::Trusted) {
        HttpSource source;
        source.baseUrl = server_->origin(server) + "/" + run() + "/" + name + "/";
        source.requestTimeoutMs = 10000;
#ifdef KELVARIS_TEST_CA_HOOK
        update::fetch::setTestCaFile(server_->caFile().string());
#endif
        return source;
    }
    fs::path tree(const std::string& name) const { return server_->docroot() / run() / name; }
    // The access log's lines of one folder.
    std::vector<Logged> logged(const std::string& name) const {
        return linesBelow(server_->accessLog(), "/" + run() + "/" + name + "/");
    }
    // The server writes a request's line once its answer is sent, so a
    // client that has the answer may look before the line is there: the
    // lines of a folder once `ready` holds for them, or after ten seconds
    // whatever there is.
    std::vector<Logged> loggedOnce(
        const std::string& name,
        const std::function<bool(const std::vector<Logged>&)>& ready) const {
        for (int attempt = 0; attempt < 1000; ++attempt) {
            std::vector<Logged> lines = logged(name);
            if (ready(lines)) return lines;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return logged(name);
    }
    std::vector<Logged> loggedAtLeast(const std::string& name, std::size_t count) const {
        return loggedOnce(name, [&](const std::vector<Logged>& lines) { return lines.size() >= count; });
    }
    // The requests of one folder that the edge passed on to the origin with
    // a query (asked past every cache).
    std::size_t pastTheEdge(const std::string& name) const {
        std::size_t count = 0;
        for (const Logged& line : linesBelow(server_->originLog(), "/" + run() + "/" + name + "/"))
            if (line.uri.find('?') != std::string::npos) ++count;
        return count;
    }
    // Asks the edge for a name of a folder, which it keeps from then on.
    void keepAtTheEdge(const std::string& name, const std::string& file) {
        const HttpSource source = folder(name, FixtureServer::Edge);
        const update::fetch::CurlGlobal global;
        update::fetch::Connections connections;
        std::string body;
        update::fetch::Sink sink;
        sink.length = update::fetch::Sink::Length::AtMost;
        sink.limit = 1 << 20;
        sink.memory = &body;
        update::fetch::download(connections, source.baseUrl + file, source, sink, {}, {});
    }

    static const std::string& run() {
        static const std::string drawn = "run-" + std::to_string(std::random_device()());
        return drawn;
    }

    std::optional<FixtureServer> server_;
    KeyPair key;
    Policy policy = policyFor(key);
    PublishedRelease one = makeRelease(key, 1, releaseFiles("one"));
    PublishedRelease two = makeRelease(key, 2, releaseFiles("two"));
};

TEST_F(HttpsFetchTest, StoreOutcomes) {
    const PublishedRelease otherTwo = makeRelease(key, 2, releaseFiles("another two"));
    struct Case {
        const char* name;
        const PublishedRelease* active;
        const PublishedRelease& served;
        const char* code;  // nullptr: success
        Result::Status status;
    };
    const Case cases[] = {
        {"fresh", nullptr, two, nullptr, Result::Status::Installed},
        {"update", &one, two, nullptr, Result::Status::Installed},
        {"current", &two, two, nullptr, Result::Status::AlreadyCurrent},
        {"downgrade", &two, one, "downgrade", {}},
        {"other-digest", &two, otherTwo, "same_release_different_digest", {}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const fs::path root = dir / "store";
        if (row.active) installDirectly(root, policy, *row.active, dir.path());
        const std::string stateBefore = stateOf(root);
        publish(tree(row.name), row.served);
        const HttpSource source = folder(row.name);
        if (row.code) {
            EXPECT_CODE(update::fetchAndInstall(root, policy, source), row.code);
            EXPECT_EQ(stateOf(root), stateBefore);
        } else {
            const Result result = update::fetchAndInstall(root, policy, source);
            EXPECT_EQ(result.status, row.status);
            EXPECT_EQ(result.manifestDigest, row.served.digest);
            for (const auto& [path, contents] : row.served.files)
                EXPECT_EQ(readFile(result.directory / path), contents) << path;
        }
        EXPECT_TRUE(fetchStages(root).empty());
    }
}

TEST_F(HttpsFetchTest, CertificatesTheTrustStoreDoesNotAcceptAreRefused) {
    struct Case {
        const char* name;
        FixtureServer::Server server;
    };
    const Case cases[] = {
        {"issued by a CA outside the trust store", FixtureServer::Untrusted},
        {"issued for another host", FixtureServer::OtherHost},
    };
    publish(tree("refused"), two);
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        EXPECT_CODE(update::fetchAndInstall(dir / "store", policy, folder("refused", row.server)),
                    "http_transfer");
        EXPECT_EQ(stateOf(dir / "store"), "");
        EXPECT_TRUE(fetchStages(dir / "store").empty());
    }
    // The same tree behind the trusted certificate installs: only the
    // certificate made the difference.
    TempDir dir;
    EXPECT_EQ(update::fetchAndInstall(dir / "store", policy, folder("refused")).manifestDigest,
              two.digest);
}

// Many files over one connection: libcurl speaks HTTP/2 on both systems (the
// Windows build links nghttp2 and agrees on it through Schannel's ALPN), so
// every request of the fetch, the manifest's included, travels as a stream of
// one connection.
TEST_F(HttpsFetchTest, ManyFilesShareOneConnection) {
    ASSERT_TRUE(curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_HTTP2)
        << "this libcurl speaks no HTTP/2";
    Files files = releaseFiles("many");
    for (int i = 0; i < 60; ++i)
        files.push_back({"data/part-" + std::to_string(i) + ".bin", std::string(3000 + i, 'm')});
    const PublishedRelease many = makeRelease(key, 2, files);
    publish(tree("many"), many);
    TempDir dir;
    const Result result = update::fetchAndInstall(dir / "store", policy, folder("many"));
    EXPECT_EQ(result.manifestDigest, many.digest);
    for (const auto& [path, contents] : many.files)
        EXPECT_EQ(readFile(result.directory / path), contents) << path;
    // the manifest, the signature, the hint file (none: 404) and the files
    const std::vector<Logged> lines = loggedAtLeast("many", many.files.size() + 3);
    ASSERT_EQ(lines.size(), many.files.size() + 3);
    std::set<std::string> connections;
    for (const Logged& line : lines) {
        connections.insert(line.connection);
        EXPECT_EQ(line.protocol, "HTTP/2.0") << line.uri;
        EXPECT_EQ(line.status, line.uri.find("/hints/") == std::string::npos ? "200" : "404")
            << line.uri;
    }
    EXPECT_EQ(connections.size(), 1u);
}

// A missing file among many in flight is refused by its status; the fetch
// leaves nothing behind but what a next fetch of the release continues from.
TEST_F(HttpsFetchTest, MissingFileAmongManyIsRefused) {
    Files files = releaseFiles("gap");
    for (int i = 0; i < 20; ++i)
        files.push_back({"data/part-" + std::to_string(i) + ".bin", std::string(5000, 'g')});
    const PublishedRelease gap = makeRelease(key, 2, files);
    publish(tree("gap"), gap);
    fs::remove(tree("gap") / gap.directory() / "data/part-7.bin");
    TempDir dir;
    EXPECT_CODE(update::fetchAndInstall(dir / "store", policy, folder("gap")), "http_status");
    EXPECT_EQ(stateOf(dir / "store"), "");
    EXPECT_TRUE(onlyResumableArea(dir / "store", gap));
}

// A real server's answers to a request continuing after bytes already held:
// its 206 and Content-Range are accepted as they are, and a range past the
// end is refused.
TEST_F(HttpsFetchTest, RangedContinuationAgainstARealServer) {
    const std::string whole = "0123456789abcdef";
    writeFile(tree("ranges") / "resource", whole);
    struct Case {
        const char* name;
        std::string held;
        std::uint64_t limit;
        const char* code;  // nullptr: the whole resource is held afterwards
    };
    const Case cases[] = {
        {"continues after 6 bytes", "012345", whole.size(), nullptr},
        {"continues after 15 bytes", whole.substr(0, 15), whole.size(), nullptr},
        {"listed longer than the file: the range is not satisfiable", whole, whole.size() + 4,
         "http_status"},
    };
    const update::fetch::CurlGlobal global;
    update::fetch::Connections connections;
    const HttpSource source = folder("ranges");
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        std::string body = row.held;
        update::fetch::Sink sink;
        sink.limit = row.limit;
        sink.count = body.size();
        sink.memory = &body;
        const auto get = [&] {
            update::fetch::download(connections, source.baseUrl + "resource", source, sink, {},
                                    {});
        };
        if (row.code) {
            EXPECT_CODE(get(), row.code);
        } else {
            get();
            EXPECT_EQ(body, whole);
        }
    }
    const std::vector<Logged> lines = loggedAtLeast("ranges", 3);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].status, "206");
    EXPECT_EQ(lines[1].status, "206");
    EXPECT_EQ(lines[2].status, "416");
}

// A caching edge keeps each answer of the origin for an hour, as a CDN's
// edge may, while the origin's release changes under it. Whatever it holds,
// no player is locked out: a stale or mismatched answer is asked once more
// past every cache, and only where a cache explains the failure; what the
// origin itself serves is judged as ever.
TEST_F(HttpsFetchTest, ACachingEdgeNeverLocksPlayersOut) {
    PublishedRelease forgedTwo = two;
    forgedTwo.signature = one.signature;
    // A name the edge was asked for, and so keeps, while the origin served
    // a release.
    struct Kept {
        const PublishedRelease* release;
        const char* name;
    };
    struct Case {
        const char* name;
        const PublishedRelease* installed;
        std::vector<Kept> kept;
        const PublishedRelease& served;  // by the origin when the fetch runs
        Layout layout;
        const char* code;  // nullptr: success with `expected`
        const PublishedRelease* expected;
        std::size_t pastTheEdge;  // requests the origin saw with a query
    };
    const Case cases[] = {
        // Fixed names only: a pair the edge mismatched is asked for past it.
        {"old manifest, fresh signature", nullptr, {{&one, "release.manifest"}}, two,
         Layout::FixedOnly, nullptr, &two, 2},
        {"old signature, fresh manifest", nullptr, {{&one, "release.signature"}}, two,
         Layout::FixedOnly, nullptr, &two, 2},
        {"both kept, from different releases", nullptr,
         {{&one, "release.manifest"}, {&two, "release.signature"}}, two, Layout::FixedOnly,
         nullptr, &two, 2},
        {"no signatures by digest, nothing kept", nullptr, {}, two, Layout::FixedOnly, nullptr,
         &two, 0},
        // A signature by digest always matches its manifest: an old release
        // kept whole installs as it is, with no request past the edge.
        {"old manifest, its signature by digest", nullptr, {{&one, "release.manifest"}}, two,
         Layout::ByDigest, nullptr, &one, 0},
        // A release below the installed one is asked for past the edge.
        {"a release below the installed one", &two, {{&one, "release.manifest"}}, two,
         Layout::ByDigest, nullptr, &two, 1},
        {"a pair below the installed one, fixed names only", &two,
         {{&one, "release.manifest"}, {&one, "release.signature"}}, two, Layout::FixedOnly,
         nullptr, &two, 2},
        // The origin itself serving a lower release or a forged signature
        // fails as ever, after one look past the edge.
        {"the origin serves a lower release", &two, {}, one, Layout::ByDigest, "downgrade",
         nullptr, 1},
        {"the origin serves a forged signature", nullptr, {}, forgedTwo, Layout::FixedOnly,
         "bad_signature", nullptr, 2},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const std::string name = slug(std::string("edge ") + row.name);
        for (const Kept& kept : row.kept) {
            publish(tree(name), *kept.release, row.layout);
            keepAtTheEdge(name, kept.name);
        }
        publish(tree(name), row.served, row.layout);
        TempDir dir;
        const fs::path root = dir / "store";
        if (row.installed) installDirectly(root, policy, *row.installed, dir.path());
        const std::string stateBefore = stateOf(root);
        const HttpSource source = folder(name, FixtureServer::Edge);
        if (row.code) {
            EXPECT_CODE(update::fetchAndInstall(root, policy, source), row.code);
            EXPECT_EQ(stateOf(root), stateBefore);
        } else {
            const Result result = update::fetchAndInstall(root, policy, source);
            EXPECT_EQ(result.manifestDigest, row.expected->digest);
            for (const auto& [path, contents] : row.expected->files)
                EXPECT_EQ(readFile(result.directory / path), contents) << path;
        }
        EXPECT_EQ(pastTheEdge(name), row.pastTheEdge);
    }
}

// A fetch with nothing new asks only whether the manifest changed, with the
// validator the server gave last time: one request, answered 304 without a
// body, straight from the server or from an edge. A new release is found as
// ever.
TEST_F(HttpsFetchTest, NothingNewCostsOneRequestAndNoManifest) {
    using std::chrono::seconds;
    struct Case {
        const char* name;
        FixtureServer::Server server;
    };
    const Case cases[] = {
        {"the server itself", FixtureServer::Trusted},
        {"a caching edge", FixtureServer::Edge},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const std::string name = slug(std::string("unchanged ") + row.name);
        const HttpSource source = folder(name, row.server);
        TempDir dir;
        const fs::path root = dir / "store";
        publish(tree(name), one, Layout::ByDigest, seconds(120));
        EXPECT_EQ(update::fetchAndInstall(root, policy, source).status,
                  Result::Status::Installed);
        // the manifest, the signature, the hint file (none: 404) and the files
        const std::size_t before = loggedAtLeast(name, one.files.size() + 3).size();
        ASSERT_EQ(before, one.files.size() + 3);
        for (int again = 0; again < 2; ++again) {
            const Result result = update::fetchAndInstall(root, policy, source);
            EXPECT_EQ(result.status, Result::Status::AlreadyCurrent);
            EXPECT_EQ(result.manifestDigest, one.digest);
        }
        const std::vector<Logged> lines = loggedAtLeast(name, before + 2);
        ASSERT_EQ(lines.size(), before + 2);
        for (std::size_t i = before; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].uri, "/" + run() + "/" + name + "/release.manifest");
            EXPECT_EQ(lines[i].status, "304");
        }
        if (row.server == FixtureServer::Edge) continue;  // it keeps release 1 for an hour
        publish(tree(name), two, Layout::ByDigest, seconds(60));
        EXPECT_EQ(update::fetchAndInstall(root, policy, source).manifestDigest, two.digest);
    }
}

}  // namespace
}  // namespace kelvaris::testing
