// Internals of the release store: the state record, the lock, names and the
// operations on release trees. Not installed; the tests reach them directly.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "internal.hpp"
#include "platform/platform.hpp"

namespace kelvaris::update::detail {

namespace fs = std::filesystem;

inline constexpr std::uint64_t maxStateBytes = 256;
inline constexpr std::uint64_t maxSignatureBytes = 64;
inline constexpr std::size_t maxTreeEntries = 131072;
inline constexpr const char* manifestName = ".release.manifest";
inline constexpr const char* signatureName = ".release.signature";

// Release files are readable by all; the entrypoint must also run.
inline constexpr mode_t fileMode = 0644;
inline constexpr mode_t programMode = 0755;

// The record in "state-v1"; all zero with exists false when there is none.
struct State {
    std::uint64_t release = 0;
    std::uint64_t time = 0;
    std::string digest;
    bool exists = false;
};

// The exact five-line text of a state file.
std::string stateText(std::uint64_t release, const std::string& digest, std::uint64_t time);
State loadState(const fs::path& root);
// Replaces "state-v1" atomically: a reader sees the old or the new file, and
// on failure the old file is unchanged and the temporary file is gone.
void persist(const fs::path& root, const Manifest& m, std::uint64_t time);
// "clock_rollback" for a zero clock or one more than the skew behind s.time.
void checkTime(const State& s, const Policy& p, std::uint64_t now);
std::string versionName(const Manifest& m);
std::string versionName(std::uint64_t release, const std::string& digest);
// 32 lower-case hexadecimal digits from the random generator ("crypto_random").
std::string uniqueId();
Result result(const fs::path& root, const Manifest& m, const Policy& p, Result::Status status);
// Opens the store's "updater.lock" exclusively; held for the File's life.
platform::File lockStore(const fs::path& root);

// Streams `from` through SHA-256, copying it into the new file `to` (created
// with `permissions`) when given; enforces the entry's size and digest. The
// copy is not flushed here: the install makes its whole stage durable at once.
void copyOrCheck(const fs::path& from, const Entry& e, const std::optional<fs::path>& to,
                 mode_t permissions = fileMode);
// The tree at root holds exactly m's files (plus the two metadata files when
// installed), no links, nothing but directories and regular files, at most
// maxTreeEntries entries.
void treeInventory(const fs::path& root, const Manifest& m, bool installed);
// treeInventory as an installed tree, then the size and digest of every file,
// on the hashing workers; the first failing file in manifest order decides.
void verifyTree(const fs::path& root, const Manifest& m);
// Removes a stage directory directly inside root, never following a link;
// best effort, never throws.
void cleanupStage(const fs::path& root, const fs::path& stage) noexcept;

}  // namespace kelvaris::update::detail
