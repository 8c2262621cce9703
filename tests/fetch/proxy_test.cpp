// The system's proxy settings: a fetch whose source asks for them goes
// through the proxy the environment names (a scripted loopback server that
// answers absolute request targets, as a proxy receives them), and one that
// does not ask goes direct whatever the environment says. Windows reads the
// user's proxy configuration instead (docs/WINDOWS.md).
#include "fetch/served_release.hpp"
#include "fetch/release_support.hpp"
#include "platform/platform.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>

namespace kelvaris::testing {
namespace {

#ifndef _WIN32
// Sets the environment's proxy variables for the life of the object, and
// restores what they were.
class ProxyEnvironment {
public:
    explicit ProxyEnvironment(const std::map<std::string, std::string>& values) {
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                 "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
            const char* was = std::getenv(name);
            saved_[name] = was ? std::optional<std::string>(was) : std::nullopt;
            ::unsetenv(name);
        }
        for (const auto& [name, value] : values) ::setenv(name.c_str(), value.c_str(), 1);
    }
    ~ProxyEnvironment() {
        for (const auto& [name, value] : saved_)
            value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    }
    ProxyEnvironment(const ProxyEnvironment&) = delete;
    ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

TEST(SystemProxy, TheEnvironmentNamesTheProxyForEachSchemeAndHost) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> environment;
        const char* scheme;
        const char* host;
        const char* proxy;
    };
    const Case cases[] = {
        {"none set", {}, "https", "updates.example.com", ""},
        {"https_proxy for https", {{"https_proxy", "proxy:3128"}}, "https", "a.example",
         "http://proxy:3128"},
        {"HTTPS_PROXY too", {{"HTTPS_PROXY", "https://p.example:443"}}, "https", "a.example",
         "https://p.example:443"},
        {"http_proxy only for http", {{"http_proxy", "http://p:80"}}, "https", "a.example", ""},
        {"http_proxy for http", {{"http_proxy", "http://p:80"}}, "http", "a.example",
         "http://p:80"},
        {"all_proxy for either", {{"all_proxy", "http://all:1"}}, "https", "a.example",
         "http://all:1"},
        {"the scheme's own first", {{"all_proxy", "http://all:1"}, {"https_proxy", "http://s:2"}},
         "https", "a.example", "http://s:2"},
        // no_proxy: names and domains, a leading dot or none.
        {"no_proxy names the host", {{"https_proxy", "http://p:1"}, {"no_proxy", "a.example"}},
         "https", "a.example", ""},
        {"no_proxy names its domain",
         {{"https_proxy", "http://p:1"}, {"no_proxy", "x.org, .example"}}, "https",
         "cdn.a.example", ""},
        {"no_proxy is no suffix match",
         {{"https_proxy", "http://p:1"}, {"no_proxy", "example"}}, "https", "badexample", "http://p:1"},
        {"no_proxy *", {{"https_proxy", "http://p:1"}, {"NO_PROXY", "*"}}, "https", "a.example",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProxyEnvironment environment(c.environment);
        EXPECT_EQ(update::platform::systemProxy(c.scheme, c.host), c.proxy);
    }
}

// A release served only through a proxy: the base URL's port has no server,
// the proxy answers the absolute targets of its files.
TEST(SystemProxy, AFetchGoesThroughTheSystemsProxyOnlyWhenItsSourceAsksForIt) {
    const KeyPair key;
    const Policy policy = policyFor(key);
    const PublishedRelease release = makeRelease(key, 3, releaseFiles("three"));
    const std::string origin = [] {
        const LoopbackServer closed;
        return closed.origin();
    }();
    LoopbackServer proxy;
    const std::string rel = origin + "/rel/";
    proxy.route(rel + "release.manifest", ok(release.manifest));
    proxy.route(rel + "signatures/" + release.digest, ok(release.signature));
    proxy.route(rel + "hints/" + release.digest, replyWith("404 Not Found", ""));
    for (const auto& [path, contents] : release.files)
        proxy.route(origin + fileUrl(release, path), ok(contents));

    struct Case {
        const char* name;
        update::Proxy use;
        std::map<std::string, std::string> environment;
        const char* code;  // "" for success
        bool proxied;      // the proxy was asked
    };
    const Case cases[] = {
        {"the system's proxy", update::Proxy::System, {{"http_proxy", proxy.origin()}}, "", true},
        {"bypassed for the host", update::Proxy::System,
         {{"http_proxy", proxy.origin()}, {"no_proxy", "127.0.0.1"}}, "http_transfer", false},
        {"not asked for", update::Proxy::None, {{"http_proxy", proxy.origin()}},
         "http_transfer", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir dir;
        const ProxyEnvironment environment(c.environment);
        update::HttpSource source{rel, true, 10000};
        source.proxy = c.use;
        const std::size_t before = proxy.requests().size();
        EXPECT_EQ(codeOf([&] { update::fetchAndInstall(dir / "store", policy, source); }), c.code);
        EXPECT_EQ(proxy.requests().size() > before, c.proxied);
    }
}
#else
TEST(SystemProxy, TheEnvironmentNamesTheProxyForEachSchemeAndHost) {
    GTEST_SKIP() << "Windows reads the user's proxy configuration (WinHTTP's Internet Options "
                    "settings), not the environment; under Wine it needs a binary registry "
                    "record this test cannot write portably (docs/WINDOWS.md)";
}
#endif

}  // namespace
}  // namespace kelvaris::testing
