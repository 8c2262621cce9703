// Signed test releases as the release server publishes them, and the checks
// every fetch test makes on a store afterwards.
#pragma once

#include "support/test_support.hpp"

#include <kelvaris/update.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace kelvaris::testing {

using Files = std::vector<std::pair<std::string, std::string>>;

inline std::uint64_t wallClock() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// A release signed by key "k1" (or the key id given), valid now, as it sits
// on the server.
struct PublishedRelease {
    std::uint64_t number = 0;
    std::string manifest;
    std::string signature;
    std::string digest;
    Files files;

    // The server's directory of this release, relative to the base URL.
    std::string directory() const {
        return "releases/" + std::to_string(number) + "-" + digest + "/";
    }
    std::vector<std::uint8_t> signatureBytes() const {
        return {signature.begin(), signature.end()};
    }
};

inline PublishedRelease makeRelease(const KeyPair& key, std::uint64_t number, Files files,
                                    std::string keyId = "k1") {
    ManifestText text;
    text.keyId = std::move(keyId);
    text.release = std::to_string(number);
    text.issued = std::to_string(wallClock() - 60);
    text.expires = std::to_string(wallClock() + 86400);
    for (const auto& [path, contents] : files) text.add(path, contents);
    PublishedRelease release;
    release.number = number;
    release.manifest = text.text();
    release.signature = key.signString(release.manifest);
    release.digest = sha256Hex(release.manifest);
    release.files = std::move(files);
    return release;
}

// The client and a data file whose name has to be percent-encoded in a URL.
inline Files releaseFiles(const std::string& tag) {
    return {{"pellgard_gl_x64.exe", "client " + tag + "\n"},
            {"data/a b+c.txt", "data file of " + tag + "\n"}};
}

// The request path of a release path, written out by hand for the names the
// tests use: a space and a plus sign are the only bytes encoded.
inline std::string urlPath(const std::string& path) {
    std::string out;
    for (const char c : path) {
        if (c == ' ')
            out += "%20";
        else if (c == '+')
            out += "%2B";
        else
            out += c;
    }
    return out;
}

// Installs a release straight into the store, without the fetch.
inline update::Result installDirectly(const fs::path& root, const Policy& policy,
                                      const PublishedRelease& release, const fs::path& scratch) {
    const fs::path payload = scratch / ("payload-" + std::to_string(release.number) + "-" +
                                        release.digest.substr(0, 8));
    for (const auto& [path, contents] : release.files) writeFile(payload / path, contents);
    update::Installer installer(root, policy);
    return installer.install(release.manifest, release.signatureBytes(), payload, wallClock());
}

// What `active` shows for a store: "release N" or the refusal's code.
inline std::string activeOutcome(const fs::path& root, const Policy& policy) {
    try {
        return "release " +
               std::to_string(update::Installer(root, policy).readActive(wallClock()).release);
    } catch (const update::Error& error) {
        return std::string("REJECT ") + error.what();
    }
}

// The fetch's staging directories left in a store root.
inline std::vector<fs::path> fetchStages(const fs::path& root) {
    std::vector<fs::path> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(root, error))
        if (entry.path().filename().string().starts_with(".fetch-")) found.push_back(entry.path());
    return found;
}

// What a failed or cancelled fetch may leave for the next one: at most one
// download area, named for the release it was fetching, whose files are
// either shorter than listed (to be continued, and checked once complete) or
// hold exactly the listed bytes.
inline bool onlyResumableArea(const fs::path& root, const PublishedRelease& release) {
    const std::vector<fs::path> areas = fetchStages(root);
    if (areas.empty()) return true;
    if (areas.size() != 1 || areas[0].filename() != ".fetch-" + release.digest) return false;
    const fs::path files = areas[0] / "files";
    if (!fs::exists(files)) return true;
    for (const auto& entry : fs::recursive_directory_iterator(files)) {
        if (entry.is_directory()) continue;
        const std::string path = entry.path().lexically_relative(files).generic_string();
        const auto listed = std::find_if(release.files.begin(), release.files.end(),
                                         [&](const auto& file) { return file.first == path; });
        if (listed == release.files.end()) return false;
        const std::string held = readFile(entry.path());
        if (held.size() >= listed->second.size() && held != listed->second) return false;
    }
    return true;
}

// The state file's bytes, or "" without one: equal before and after means the
// store did not move.
inline std::string stateOf(const fs::path& root) {
    return fs::exists(root / "state-v1") ? readFile(root / "state-v1") : std::string();
}

}  // namespace kelvaris::testing
