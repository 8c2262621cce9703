// Helpers of the publisher's process tests.
#pragma once

#include "tool/tool_test_support.hpp"

#include "fetch/loopback_server.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace kelvaris::testing {

// The publisher of the test configuration (it trusts the test signing key)
// and the shipped one (it trusts this build's key).
inline const fs::path publisher = KELVARIS_PUBLISH;
inline const fs::path shippedPublisher = KELVARIS_MAIN_PUBLISH;
inline const fs::path testSigningKey = KELVARIS_TEST_SIGNING_KEY;

using Files = std::vector<std::pair<std::string, std::string>>;

inline Outcome publisherRun(const std::vector<std::string>& arguments) {
    return runProgram(publisher, arguments);
}

// The program run with the clock the faketime program sets: a frozen
// instant ("2027-01-01 00:00:00") or an offset from now ("+31d"). Only the
// wall clock is moved.
inline Outcome atTime(const std::string& clock, const fs::path& program,
                      const std::vector<std::string>& arguments, RunOptions options = {}) {
    std::vector<std::string> wrapped = {"-f", clock, program.string()};
    wrapped.insert(wrapped.end(), arguments.begin(), arguments.end());
    options.environment["FAKETIME_DONT_FAKE_MONOTONIC"] = "1";
    return runProgram("/usr/bin/faketime", wrapped, options);
}

// The publisher's EXPIRES line for a manifest: its expiry as UTC in ISO 8601.
inline std::string expiresLine(const std::string& manifest) {
    const std::size_t at = manifest.find("\nexpires\t") + 9;
    const std::time_t expires = std::stoll(manifest.substr(at, manifest.find('\n', at) - at));
    std::tm utc{};
    gmtime_r(&expires, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return "EXPIRES " + std::string(text) + "\n";
}

// Every file of the tree answered by the scripted server at base and its
// path in the tree.
inline void serveTree(LoopbackServer& server, const fs::path& tree, const std::string& base) {
    for (const auto& item : fs::recursive_directory_iterator(tree))
        if (item.is_regular_file())
            server.route(base + item.path().lexically_relative(tree).generic_string(),
                         ok(readFile(item.path())));
}

inline void writeFiles(const fs::path& dir, const Files& files) {
    fs::create_directories(dir);
    for (const auto& [path, bytes] : files) writeFile(dir / path, bytes);
}

inline mode_t modeOf(const fs::path& path) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) throw std::runtime_error("lstat");
    return status.st_mode & 07777;
}

// Every entry under dir as a sorted list of relative paths ('/' after a
// directory's name), for comparing whole trees.
inline std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> names;
    if (!fs::exists(fs::symlink_status(dir))) return names;
    for (const auto& item : fs::recursive_directory_iterator(dir)) {
        std::string name = item.path().lexically_relative(dir).generic_string();
        if (item.is_directory() && !item.is_symlink()) name += "/";
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace kelvaris::testing
