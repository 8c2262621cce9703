// The release store's layout: its names, the state record, the lock and the
// operations on release trees. Only the store includes it; the layers above
// reach the store through store.hpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/workers.hpp"
#include "platform/platform.hpp"

namespace kelvaris::update::detail {

namespace fs = std::filesystem;
using platform::Existing;
using platform::Missing;

// A text's bytes, and bytes as a text, for the metadata files that hold
// either.
inline std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view textOf(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

inline constexpr std::uint64_t maxStateBytes = 256;
inline constexpr std::uint64_t maxSignatureBytes = 64;
inline constexpr const char* manifestName = ".release.manifest";
inline constexpr const char* signatureName = ".release.signature";
inline constexpr const char* lockName = "updater.lock";
inline constexpr const char* stateFileName = "state-v1";
// The fetch's record of what the server said identifies the active
// release's manifest, beside the state file; its text is the fetch's.
inline constexpr const char* validatorName = "validator-v1";
// An unfinished download of one release: this prefix and its digest, in the
// root (download_area.hpp); the fetch writes the files it hands out.
inline constexpr const char* downloadAreaPrefix = ".fetch-";
// The first bytes of the last damaged state file a healing session met, kept
// for support; each heal replaces it, so a store holds one at most.
inline constexpr const char* damagedStateName = "state-v1.damaged";
// The newest trust root the store has accepted, and one that did not read
// back, set aside for support (each replaces the one before).
inline constexpr const char* trustRootName = "trust-root-v1";
inline constexpr const char* damagedTrustRootName = "trust-root-v1.damaged";
inline constexpr const char* releasesName = "releases";
// The programs' logs of their runs, for support; the store never reads or
// removes what is inside.
inline constexpr const char* logsName = "logs";
// A release being assembled: this prefix and a random name, in the root.
inline constexpr const char* stagePrefix = ".stage-";

// The record in "state-v1"; all zero with exists false when there is none.
struct State {
    std::uint64_t release = 0;
    std::uint64_t time = 0;
    std::string digest;
    bool exists = false;
};

// The exact five-line text of a state file.
std::string stateText(std::uint64_t release, const std::string& digest, std::uint64_t time);
// The state file read: the record, or the failure of a file whose bytes are
// no record (the grammar's codes, or "file_limit" for one longer than a
// record may be) with its first bytes, at most maxDamagedStateBytes. A
// missing file is no state; an entry that cannot be opened or read as a
// regular file throws.
struct StateRead {
    State state;
    std::optional<Error> damage;
    std::string damaged;
};
inline constexpr std::uint64_t maxDamagedStateBytes = 4096;
StateRead readState(const platform::Directory& root);
// readState, its damage thrown.
State loadState(const platform::Directory& root);
// Replaces the small file `name` of the root atomically with text: a reader
// sees the old or the new file, and on failure the old file is unchanged and
// the temporary file (named ".state-" and a random name, which a prune
// removes when a run leaves it) is gone, unless the failure is
// "publish_undo_failed", when every name is left as it is.
void replaceSmall(const platform::Directory& root, const std::string& name,
                  const std::string& text);
// Replaces "state-v1" atomically: a reader sees the old or the new file, and
// on failure the old file is unchanged and the temporary file is gone (unless
// the failure is "publish_undo_failed", when every name is left as it is).
void persist(const platform::Directory& root, const Manifest& m, std::uint64_t time);
// The directory of the release named `name` ("N-DIGEST") below the root's
// "releases" ("directory_missing" when there is none).
platform::Directory releaseDirectory(const platform::Directory& root, const std::string& name);
// The release number of a directory named "N-DIGEST"; nullopt for any other
// name.
std::optional<std::uint64_t> releaseOf(const std::string& name);
// The manifest and signature a release directory holds, as they are stored:
// bounded, not checked.
struct StoredMetadata {
    std::string manifest;
    std::string signature;
};
StoredMetadata readMetadata(const platform::Directory& release);
// The stored metadata of the release the state names.
StoredMetadata readActiveMetadata(const platform::Directory& root, const State& state);
// The validator record's text, at most `limit` bytes; none without one.
std::optional<std::string> readValidatorRecord(const platform::Directory& root,
                                               std::uint64_t limit);
// Replaces the validator record atomically, as replaceSmall does; an empty
// text removes it.
void writeValidatorRecord(const platform::Directory& root, const std::string& text);
// Where a manifest stands against the state that names the active release:
// a later release, the active release itself, or one the store refuses to
// install over it: a lower release, or another manifest for the active
// release's number.
enum class Standing { Later, Active, Lower, OtherManifest };
Standing standing(const State& state, const Manifest& m);
// The refusal of a standing the store does not install over: "downgrade",
// "same_release_different_digest".
void requireInstallable(Standing standing);
// "clock_rollback" for a zero clock or one more than the skew behind s.time.
void checkTime(const State& s, const Policy& p, std::uint64_t now);
// 32 lower-case hexadecimal digits from the system's random source ("crypto_random").
inline std::string uniqueId() { return platform::randomHex(16); }
Result result(const fs::path& root, const Manifest& m, const Policy& p, Result::Status status);
// Opens the store's "updater.lock" exclusively and locks the root's handle:
// held for the life of the File and of that handle.
platform::File lockStore(const platform::Directory& root);
// True when a running client holds the directory `name` of releases: its
// launcher keeps a shared lock on the directory it started the client from,
// under whatever name the directory has since been given. The probe's own
// lock goes with the handle; the store lock, held by the caller, keeps new
// holders away meanwhile.
bool heldByClient(const platform::Directory& releases, const std::string& name);

// What a worker copying or checking one file holds at most: the file it
// reads, the file it writes and the directories walked to them, two at a
// time. Besides: what the system's libraries and the calling program's other
// threads may open while the workers run.
inline constexpr HandleUse workerHandles{4, 8};
// Threads that copy or check the files of one tree at once, the caller's
// among them, fixed as the step starts: the cores, fewer when the process is
// near its limit of open handles, down to the caller's alone. Everything the
// operation holds by then counts as open.
unsigned fileWorkers();

// The listed file at e.path below root for reading: its directories are
// checked as a chain first (codes of the chain walk), then the file is opened.
platform::File openListed(const platform::Directory& root, std::string_view path);
// What one pass over a file found: its size and SHA-256.
struct Hashed {
    std::uint64_t size = 0;
    std::string sha256;
};
// Reads from to its end through SHA-256, writing every piece to `to` when
// given. A file longer than limit fails `overLimit` before the piece that
// passes the limit is hashed or written.
Hashed hashThrough(platform::File& from, platform::File* to, std::uint64_t limit,
                   Code overLimit);
// Streams source through SHA-256, copying it into target when given; enforces
// the entry's size ("file_size", also as soon as the file is longer than
// listed) and digest ("file_hash").
void copyOrCheck(platform::File& source, const Entry& e, platform::File* target);
// What a tree holds besides the listed files.
//   Payload:   nothing (a local install's source).
//   Installed: the two metadata files (a release or a stage).
enum class Tree { Payload, Installed };
// Whether the inventory also checks each file's size as the walk saw it.
enum class Sizes { Unchecked, Checked };
// The tree at root holds exactly m's files (and the metadata files of its
// kind), no links, nothing but directories and regular files, at most
// maxTreeEntries entries; with Sizes::Checked, every file also has its
// listed size ("file_size").
void treeInventory(const platform::Directory& root, const Manifest& m, Tree tree,
                   Sizes sizes = Sizes::Unchecked);
// treeInventory as an installed tree, then the size and digest of every file,
// on fileWorkers() threads; the first failing file in manifest order decides.
// With `keep`, the file at `keptPath` is answered there still open, so that
// what is used later is the very file that was checked; with `checked`, the
// identity of every file as it was hashed, in manifest order.
void verifyTree(const platform::Directory& root, const Manifest& m, std::string_view keptPath = {},
                platform::File* keep = nullptr,
                std::vector<platform::FileIdentity>* checked = nullptr);

}  // namespace kelvaris::update::detail
