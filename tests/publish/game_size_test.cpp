// A release the size of a game's data, in a build whose limits a studio
// raised: thousands of files whose manifest is larger than the default
// limit. The build with the default limits refuses it, naming the manifest;
// the build with raised limits publishes it, fetches it into a store and
// updates it to a release in which one file in a hundred changed, taking
// every other file from the installed release.
#include "publish/publish_support.hpp"

#include "compiled_policy.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <set>

namespace kelvaris::testing {
namespace {

const fs::path raisedPublisher = KELVARIS_RAISED_PUBLISH;
const fs::path raisedBootstrap = KELVARIS_RAISED_BOOTSTRAP;
constexpr std::size_t raisedManifestBytes = KELVARIS_RAISED_MAX_MANIFEST_BYTES;

constexpr std::size_t levels = 50;
constexpr std::size_t texturesPerLevel = 100;

// A texture's path, as deep and long as a game's data paths are.
std::string texture(std::size_t level, std::size_t index) {
    char path[64];
    std::snprintf(path, sizeof path, "data/levels/level-%03zu/texture-%05zu.png", level, index);
    return path;
}

// The game: the client, a few larger archives, and every level's textures,
// whose bytes name their path and the release that last changed them.
Files game() {
    Files files = {{std::string(tool::compiledEntrypoint), clientScript(0)},
                   {"data/archives/common.pak", std::string(1 << 20, 'c')},
                   {"data/archives/music.pak", std::string(3 << 20, 'm')}};
    for (std::size_t level = 0; level < levels; ++level)
        for (std::size_t i = 0; i < texturesPerLevel; ++i)
            files.push_back({texture(level, i), texture(level, i) + " release 1"});
    return files;
}

ino_t inodeOf(const fs::path& path) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) throw std::runtime_error("lstat " + path.string());
    return status.st_ino;
}

fs::path releaseDirectory(const fs::path& store, std::uint64_t release) {
    for (const auto& item : fs::directory_iterator(store / "releases"))
        if (item.path().filename().string().starts_with(std::to_string(release) + "-"))
            return item.path();
    throw std::runtime_error("release " + std::to_string(release) + " is not in the store");
}

TEST(GameSize, PublishedAndUpdatedWithRaisedLimitsRefusedWithTheDefaults) {
    TempDir dir;
    const fs::path payload = dir / "payload";
    // Served at the test programs' compiled base URL path.
    const fs::path served = dir / "www";
    const fs::path out = served / "client-updates" / "playtest";
    const fs::path store = dir / "store";
    Files files = game();
    writeFiles(payload, files);
    const auto publishWith = [&](const fs::path& program, const std::string& release) {
        return runProgram(program, {"publish", payload.string(), testSigningKey.string(),
                                    std::string(tool::compiledKeyId), release, out.string()});
    };

    // This build's limits: the manifest is named as what is too large, and
    // nothing is written.
    const Outcome refused = publishWith(publisher, "1");
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_TRUE(refused.err.starts_with(reject("manifest_limit") + "release.manifest: would be "))
        << refused.err;
    EXPECT_NE(refused.err.find("more than the " + std::to_string(update::maxManifestBytes)),
              std::string::npos)
        << refused.err;
    EXPECT_FALSE(fs::exists(fs::symlink_status(out)));

    // Raised limits: published, and larger than this build's limit.
    const Outcome first = publishWith(raisedPublisher, "1");
    ASSERT_EQ(first.exitCode, 0) << first.err;
    const std::size_t manifestBytes = fs::file_size(out / "release.manifest");
    EXPECT_GT(manifestBytes, update::maxManifestBytes);
    EXPECT_LE(manifestBytes, raisedManifestBytes);

    StaticServer server(served);
    // A bootstrap with the default limits does not take it from the server.
    const Outcome fetchedByDefault = runProgram(testProgram, {"fetch", (dir / "default").string()});
    EXPECT_EQ(fetchedByDefault.exitCode, 2);
    EXPECT_EQ(fetchedByDefault.err, reject("http_body_limit"));

    const Outcome installed = runProgram(raisedBootstrap, {"fetch", store.string()});
    ASSERT_EQ(installed.exitCode, 0) << installed.err;
    EXPECT_EQ(installed.out, "OK release=1 manifest=" +
                                 sha256Hex(readFile(out / "release.manifest")) + "\n");

    // Release 2: one texture in a hundred changed, the first of each level.
    std::set<std::string> changed;
    for (std::size_t level = 0; level < levels; ++level) changed.insert(texture(level, 0));
    for (auto& [path, bytes] : files) {
        if (!changed.contains(path)) continue;
        bytes = path + " release 2";
        writeFile(payload / path, bytes);
    }
    const Outcome second = publishWith(raisedPublisher, "2");
    ASSERT_EQ(second.exitCode, 0) << second.err;
    const Outcome updated = runProgram(raisedBootstrap, {"fetch", store.string()});
    ASSERT_EQ(updated.exitCode, 0) << updated.err;
    EXPECT_EQ(updated.out, "OK release=2 manifest=" +
                               sha256Hex(readFile(out / "release.manifest")) + "\n");

    // Every file as published; each unchanged one is the installed release's
    // own file under a second name, never downloaded again.
    const fs::path one = releaseDirectory(store, 1);
    const fs::path two = releaseDirectory(store, 2);
    for (const auto& [path, bytes] : files) {
        SCOPED_TRACE(path);
        ASSERT_EQ(readFile(two / path), bytes);
        EXPECT_EQ(inodeOf(two / path) == inodeOf(one / path), !changed.contains(path));
    }
    const Outcome active = runProgram(raisedBootstrap, {"active", store.string()});
    EXPECT_EQ(active.exitCode, 0) << active.err;
    EXPECT_EQ(active.out, updated.out);
}

}  // namespace
}  // namespace kelvaris::testing
