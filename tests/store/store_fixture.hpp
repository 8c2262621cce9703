// A store root in a temporary directory with a trusted key, and signed
// releases with their payload directories, for the store tests.
#pragma once

#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <cerrno>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "store/store.hpp"
#include "support/test_support.hpp"

namespace kelvaris::testing {

using update::Installer;
using update::Result;
using Status = update::Result::Status;

// Release path -> contents.
using Files = std::map<std::string, std::string>;

// A signed manifest, its signature and a payload directory with its files.
struct Signed {
    std::uint64_t release = 0;
    std::string manifest;
    std::vector<std::uint8_t> signature;
    fs::path payload;
    Files files;

    std::string digest() const { return sha256Hex(manifest); }
    std::string_view bytes() const { return manifest; }
};

class StoreFixture {
public:
    TempDir dir;
    KeyPair key;
    Policy policy = policyFor(key);
    fs::path root = dir / "store";

    static constexpr std::uint64_t now = ManifestText::now;

    // The entrypoint, a file at the top and one two levels down.
    static Files defaultFiles(const std::string& tag) {
        return {{"pellgard_gl_x64.exe", "#!/bin/sh\nexit 0\n"},
                {"config.ini", "tag=" + tag + "\n"},
                {"data/maps/one.bin", std::string(70000, 'm') + tag}};
    }

    // Signs a manifest for these files (edit may change any field) and writes
    // the payload into a fresh directory.
    Signed release(std::uint64_t number, const Files& files,
                   const std::function<void(ManifestText&)>& edit = {}) {
        ManifestText text;
        text.release = std::to_string(number);
        for (const auto& [path, contents] : files) text.add(path, contents);
        if (edit) edit(text);
        Signed s;
        s.release = number;
        s.manifest = text.text();
        s.signature = key.sign(s.manifest);
        s.payload = dir / ("payload-" + std::to_string(++payloads_));
        s.files = files;
        fs::create_directories(s.payload);
        for (const auto& [path, contents] : files) writeFile(s.payload / path, contents);
        return s;
    }
    Signed release(std::uint64_t number) {
        return release(number, defaultFiles(std::to_string(number)));
    }

    Installer installer() const { return Installer(root, policy); }
    Result install(const Signed& s, std::uint64_t at = now) {
        return installer().install(s.bytes(), s.signature, s.payload, at);
    }
    Result readActive(std::uint64_t at = now) { return installer().readActive(at); }

    fs::path releaseDirectory(const Signed& s) const {
        return root / "releases" / (std::to_string(s.release) + "-" + s.digest());
    }
    std::string state() const { return readFile(root / "state-v1"); }

    // Names in the root left by an unfinished transaction.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        if (!fs::exists(root)) return names;
        for (const auto& entry : fs::directory_iterator(root)) {
            std::string name = entry.path().filename().string();
            if (name.starts_with(".stage-") || name.starts_with(".state-")) names.push_back(name);
        }
        return names;
    }
    std::size_t releaseCount() const {
        if (!fs::exists(root / "releases")) return 0;
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(root / "releases"), fs::directory_iterator{}));
    }

private:
    int payloads_ = 0;
};

#ifndef _WIN32
// The wait status of a child process.
inline int waitFor(pid_t child) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}
#endif

}  // namespace kelvaris::testing
