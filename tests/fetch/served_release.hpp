// A release as the scripted loopback server offers it under the base URL
// "/rel/", for the fetch tests.
#pragma once

#include "fetch/loopback_server.hpp"
#include "fetch/release_support.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <kelvaris/http_update.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kelvaris::testing {

// The request path of one release file.
inline std::string fileUrl(const PublishedRelease& release, const std::string& path) {
    return "/rel/" + release.directory() + urlPath(path);
}

// The request path of a release's signature stored under its manifest's
// digest.
inline std::string signatureUrl(const PublishedRelease& release) {
    return "/rel/signatures/" + release.digest;
}

// The request path of a release's hint file.
inline std::string hintsUrl(const PublishedRelease& release) {
    return "/rel/hints/" + release.digest;
}

// The release files the server was asked for since request number `seen`
// (moved to the end of the log), by release path, sorted.
inline std::vector<std::string> releaseFilesAskedSince(const LoopbackServer& server,
                                                       std::size_t& seen) {
    std::vector<std::string> files;
    const std::vector<std::string> all = server.requests();
    for (std::size_t i = seen; i < all.size(); ++i) {
        const std::string& path = all[i];
        if (!path.starts_with("/rel/releases/")) continue;
        files.push_back(path.substr(path.find('/', std::string("/rel/releases/").size()) + 1));
    }
    seen = all.size();
    std::sort(files.begin(), files.end());
    return files;
}

// Routes the manifest, the signature under both its names, the hint file
// (missing) and every file, as the publisher lays them out; `shape` may
// change each reply (for example to keep its connection open).
inline void serveRelease(LoopbackServer& server, const PublishedRelease& release,
                         const std::function<Reply(Reply)>& shape = {}) {
    const auto reply = [&](std::string body) {
        Reply made = ok(std::move(body));
        return shape ? shape(std::move(made)) : made;
    };
    server.route("/rel/release.manifest", reply(release.manifest));
    server.route("/rel/release.signature", reply(release.signature));
    server.route(signatureUrl(release), reply(release.signature));
    // No hint file, as a server that publishes no forms answers.
    Reply none = kept(replyWith("404 Not Found", ""));
    server.route(hintsUrl(release), shape ? shape(std::move(none)) : none);
    for (const auto& [path, contents] : release.files)
        server.route(fileUrl(release, path), reply(contents));
}

// A fetch of the served release that fails on the file at `failing` once
// every other file is complete: its download area keeps them for the next
// fetch. The server answers that file with a 404 (a refused status is not
// tried again) only when the fetch reports the others complete, as a failure
// ends the files still in flight wherever they are.
struct Interrupted {
    std::string code;     // the fetch's failure
    bool othersComplete;  // the others were complete when it failed
};
inline Interrupted fetchFailingLast(LoopbackServer& server, const fs::path& root,
                                    const Policy& policy, const update::HttpSource& source,
                                    const PublishedRelease& release, const std::string& failing) {
    std::mutex mutex;
    std::condition_variable changed;
    bool othersComplete = false;
    server.handle(fileUrl(release, failing), [&](const Request&) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(20), [&] { return othersComplete; });
        return replyWith("404 Not Found", "");
    });
    update::FetchControls controls;
    controls.onProgress = [&](const update::FetchProgress& p) {
        if (p.phase != update::FetchPhase::Downloading ||
            p.completedFiles + 1 != release.files.size())
            return;
        const std::lock_guard lock(mutex);
        othersComplete = true;
        changed.notify_all();
    };
    const std::string code =
        codeOf([&] { update::fetchAndInstall(root, policy, source, controls); });
    return {code, othersComplete};
}

// The entrypoint, a large data file and a small one.
inline Files filesWith(const std::string& client, const std::string& big, const std::string& small) {
    return {{"pellgard_gl_x64.exe", client}, {"data/big.bin", big}, {"data/small.txt", small}};
}

// A store in a test's own directory and the scripted server its fetches
// ask, under the base URL "/rel/".
class ServedStore : public ::testing::Test {
protected:
    void serve(const PublishedRelease& release) { serveRelease(server, release); }
    update::Result fetch(const update::FetchControls& controls = {}) {
        return update::fetchAndInstall(root, policy, source, controls);
    }
    fs::path releaseDirectory(const PublishedRelease& release) const {
        return root / "releases" / (std::to_string(release.number) + "-" + release.digest);
    }

    TempDir dir;
    fs::path root = dir / "store";
    KeyPair key;
    Policy policy = policyFor(key);
    LoopbackServer server;
    update::HttpSource source{server.origin() + "/rel/", true, 10000};
};

}  // namespace kelvaris::testing
