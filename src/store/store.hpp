// Internals of the release store: the state record, the lock, names and the
// operations on release trees. Not installed; the tests reach them directly.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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
// copy is answered still open and not flushed: the install makes its whole
// stage durable at once (StageFlush).
std::optional<platform::File> copyOrCheck(const fs::path& from, const Entry& e,
                                          const std::optional<fs::path>& to,
                                          mode_t permissions = fileMode);
// The tree at root holds exactly m's files (plus the two metadata files when
// installed), no links, nothing but directories and regular files, at most
// maxTreeEntries entries.
void treeInventory(const fs::path& root, const Manifest& m, bool installed);
// treeInventory as an installed tree, then the size and digest of every file,
// on the hashing workers; the first failing file in manifest order decides.
void verifyTree(const fs::path& root, const Manifest& m);
// Makes a stage durable before the rename that publishes it. A stage of few
// files is flushed file by file, through the descriptors that wrote them, and
// directory by directory, so that only its own data is written out. A stage
// of many files is flushed by one sync of its file system (TreeFlush), where
// an fsync per file would cost more than writing out whatever else is
// pending there.
class StageFlush {
public:
    static constexpr std::size_t fileByFileLimit = 128;

    // files: how many files the stage will hold (the listed and the metadata
    // files). Before anything is written into the stage.
    StageFlush(const fs::path& stage, std::size_t files);
    // Keeps file number `index` (below `files`), just written, open for the
    // flush; safe from several threads for different indices.
    void keep(std::size_t index, std::optional<platform::File> file);
    // Every file kept and every directory of m's paths, or the whole file
    // system; "file_flush".
    void flush(const Manifest& m);

private:
    fs::path stage_;
    std::optional<platform::TreeFlush> whole_;
    std::vector<std::optional<platform::File>> files_;
};

// Removes a stage directory directly inside root, never following a link;
// best effort, never throws.
void cleanupStage(const fs::path& root, const fs::path& stage) noexcept;

}  // namespace kelvaris::update::detail
