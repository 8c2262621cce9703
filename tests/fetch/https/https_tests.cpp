// fetchAndInstall over real HTTPS: a published release tree served by nginx
// (HTTP/2 where the client asks for it) with certificates from a test CA. Run through run_https_tests.sh, which
// makes the test CA the default trust store's only bundle inside a private
// mount namespace and names the certificate folder in KELVARIS_TLS_DIR.
#include "fetch/release_support.hpp"
#include "fetch/transfers.hpp"
#include "support/test_support.hpp"

#include <kelvaris/http_update.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

namespace kelvaris::testing {
namespace {

using update::HttpSource;
using update::Result;

std::uint16_t freePort() {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (probe < 0 || ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("no free port");
    ::close(probe);
    return ntohs(address.sin_port);
}

bool accepting(std::uint16_t port) {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool connected =
        ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(probe);
    return connected;
}

// One nginx process with its own configuration, logs and document root in a
// temporary directory, serving the same tree with three certificates. It dies
// with this process even if the tests crash, and is stopped on destruction.
// Its access log names each request's connection, protocol and status.
class Nginx {
public:
    enum Server { Trusted, OtherHost, Untrusted };

    explicit Nginx(const fs::path& tls) {
        fs::create_directories(docroot());
        std::string servers;
        const char* certificates[] = {"trusted", "other-host", "untrusted"};
        for (int i = 0; i < 3; ++i) {
            ports_[i] = freePort();
            const fs::path certificate = tls / certificates[i];
            servers += "  server {\n    listen 127.0.0.1:" + std::to_string(ports_[i]) +
                       " ssl http2;\n    ssl_certificate " + certificate.string() +
                       ".crt;\n    ssl_certificate_key " + certificate.string() +
                       ".key;\n    root " + docroot().string() + ";\n  }\n";
        }
        const fs::path w = work_.path();
        writeFile(w / "nginx.conf",
                  "daemon off;\nmaster_process off;\npid " + (w / "nginx.pid").string() +
                      ";\nerror_log " + errorLog().string() +
                      ";\nevents { worker_connections 64; }\nhttp {\n"
                      "  log_format requests '$connection $server_protocol $status $request_uri';\n"
                      "  access_log " + accessLog().string() + " requests;\n"
                      "  client_body_temp_path " + (w / "body").string() +
                      ";\n  proxy_temp_path " + (w / "proxy").string() +
                      ";\n  fastcgi_temp_path " + (w / "fastcgi").string() +
                      ";\n  uwsgi_temp_path " + (w / "uwsgi").string() +
                      ";\n  scgi_temp_path " + (w / "scgi").string() + ";\n" + servers + "}\n");
        start();
    }

    ~Nginx() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }

    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    fs::path docroot() const { return work_ / "www"; }
    fs::path accessLog() const { return work_ / "access.log"; }
    std::string origin(Server server) const {
        return "https://127.0.0.1:" + std::to_string(ports_[server]);
    }

private:
    fs::path errorLog() const { return work_ / "error.log"; }

    void start() {
        const std::string conf = (work_ / "nginx.conf").string();
        const std::string prefix = work_.path().string() + "/";
        const std::string log = errorLog().string();
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(126);
            ::execl("/usr/sbin/nginx", "nginx", "-p", prefix.c_str(), "-c", conf.c_str(), "-e",
                    log.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Waits for all three listeners; nginx exiting early is a failure.
        for (int attempt = 0; attempt < 400; ++attempt) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_)
                throw std::runtime_error("nginx exited: " + logText());
            if (accepting(ports_[0]) && accepting(ports_[1]) && accepting(ports_[2])) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        throw std::runtime_error("nginx did not start: " + logText());
    }

    std::string logText() const {
        return fs::exists(errorLog()) ? readFile(errorLog()) : std::string("(no log)");
    }

    TempDir work_;
    std::uint16_t ports_[3] = {};
    pid_t pid_ = -1;
};

// Writes a release into the server's tree below folder, as a publisher would.
void publish(const fs::path& folder, const PublishedRelease& release) {
    writeFile(folder / "release.manifest", release.manifest);
    writeFile(folder / "release.signature", release.signature);
    for (const auto& [path, contents] : release.files)
        writeFile(folder / release.directory() / path, contents);
}

class HttpsFetchTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const char* tls = std::getenv("KELVARIS_TLS_DIR");
        if (!tls) return;
        nginx_ = std::make_unique<Nginx>(tls);
    }
    static void TearDownTestSuite() { nginx_.reset(); }

    void SetUp() override {
        ASSERT_TRUE(std::getenv("KELVARIS_TLS_DIR"))
            << "run through run_https_tests.sh: it provides the test CA and the trust store";
        ASSERT_TRUE(nginx_) << "nginx is not running";
    }

    // A fresh folder on the server for one case, and its base URL.
    HttpSource folder(const std::string& name, Nginx::Server server = Nginx::Trusted) {
        return {nginx_->origin(server) + "/" + name + "/", false, 10000};
    }
    fs::path tree(const std::string& name) const { return nginx_->docroot() / name; }

    static inline std::unique_ptr<Nginx> nginx_;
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
        Nginx::Server server;
    };
    const Case cases[] = {
        {"issued by a CA outside the trust store", Nginx::Untrusted},
        {"issued for another host", Nginx::OtherHost},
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

// One line of the access log.
struct Logged {
    std::string connection;
    std::string protocol;
    std::string status;
    std::string uri;
};

std::vector<Logged> logged(const fs::path& log, const std::string& folder) {
    std::vector<Logged> lines;
    std::istringstream text(fs::exists(log) ? readFile(log) : std::string());
    Logged line;
    while (text >> line.connection >> line.protocol >> line.status >> line.uri)
        if (line.uri.starts_with("/" + folder + "/")) lines.push_back(line);
    return lines;
}

// Many files over HTTP/2: every request of the fetch, the manifest's
// included, travels as a stream of one connection.
TEST_F(HttpsFetchTest, ManyFilesShareOneMultiplexedConnection) {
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
    const std::vector<Logged> lines = logged(nginx_->accessLog(), "many");
    ASSERT_EQ(lines.size(), many.files.size() + 2);
    std::set<std::string> connections;
    for (const Logged& line : lines) {
        connections.insert(line.connection);
        EXPECT_EQ(line.protocol, "HTTP/2.0") << line.uri;
        EXPECT_EQ(line.status, "200") << line.uri;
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
    const std::vector<Logged> lines = logged(nginx_->accessLog(), "ranges");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].status, "206");
    EXPECT_EQ(lines[1].status, "206");
    EXPECT_EQ(lines[2].status, "416");
}

}  // namespace
}  // namespace kelvaris::testing
