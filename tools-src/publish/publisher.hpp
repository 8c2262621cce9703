// The release publisher: signs a release made from a payload directory and
// lays out the release server's tree. Every failure is an update::Error whose
// message is exactly its code.
#pragma once

#include <kelvaris/update.hpp>

#include "openssl.hpp"

#include <verification/manifest.hpp>
#include <platform/platform.hpp>
#include <verification/trust_root.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvaris::tool::publisher {

namespace fs = std::filesystem;
namespace platform = update::platform;
using update::platform::Existing;
using update::platform::Missing;

// An Ed25519 private key, owned for the life of the object.
class SigningKey {
public:
    // A new random key ("key_generate").
    static SigningKey generate();
    // A PEM private key file that neither group nor others may access
    // ("key_permissions"), holding an unencrypted Ed25519 key ("key_invalid").
    static SigningKey load(const fs::path& path);

    // PKCS#8 PEM text of the private key ("key_encode").
    std::string pem() const;
    std::array<std::uint8_t, 32> publicKey() const;
    // The 64-byte signature over the bytes ("sign").
    std::vector<std::uint8_t> sign(std::string_view bytes) const;

private:
    explicit SigningKey(EVP_PKEY* key) : key_(key) {}
    Key key_;
};

// Lower-case hexadecimal, two digits per byte.
std::string hexKey(const std::array<std::uint8_t, 32>& key);

// One file of a release as the publisher lists it (from a payload, or from
// the manifest an output directory serves), holding its own path and digest.
struct PayloadFile {
    std::string path;
    std::uint64_t size = 0;
    std::string sha256;
    // The manifest entry of the file, viewing this one.
    update::Entry entry() const { return {path, size, sha256}; }
};

// Every regular file under payload with its release path, size and SHA-256,
// sorted by path in byte order. Links and anything that is neither a regular
// file nor a directory are refused ("reparse_point", "not_regular_file"), and
// so is a file whose path is not a safe release path ("path_rejected"); the
// refusal names the entry.
std::vector<PayloadFile> scanPayload(const fs::path& payload);

// The values written into a manifest besides its entries.
struct ReleaseFields {
    std::string product;
    std::string channel;
    std::string platform;
    std::string keyId;
    std::uint64_t release = 0;
    std::uint64_t minimumLauncher = 1;
    std::string launcherFeature;
    std::uint64_t issued = 0;
    std::uint64_t expires = 0;
};

// The manifest in its signed format, entries in the order given.
std::string manifestText(const ReleaseFields& fields, const std::vector<PayloadFile>& files);

// What an output directory serves now, read from its "release.manifest".
struct Served {
    std::uint64_t release = 0;
    std::string digest;
    ReleaseFields fields;              // as the manifest states them
    std::vector<PayloadFile> files;  // sorted by path
};
// nullopt when there is no "release.manifest"; "served_manifest" when there is
// one that cannot be read as a manifest.
std::optional<Served> servedRelease(const fs::path& outdir);
// The manifest's fields and entries, its signature and values not judged;
// "served_manifest" when it cannot be read as a manifest.
Served readServed(std::string_view bytes);

// A time as UTC in ISO 8601, "2027-01-29T00:00:00Z"; beyond the year 9999 as
// "@" and the seconds since the epoch.
std::string utcTime(std::uint64_t seconds);

// The highest release number among the release directories of the tree
// (releases/N-DIGEST/), 0 when there is none.
std::uint64_t newestReleaseDirectory(const fs::path& outdir);

// What the publisher writes besides the raw files.
struct FormOptions {
    // The zstd level of compressed forms and patches; 0 writes none (and no
    // hint file).
    int level = 19;
    // Patches are made against the files at the same paths in this many
    // releases below the new one in the tree (the store keeps two).
    std::size_t patchReleases = 2;
};

// How the files of a release reach the tree.
enum class Transfer {
    Copy,  // each file is copied
    Link,  // each file is given a second name, copied where that cannot be
           // done (a source in the same tree: the files of a renewed release)
};
struct Origin {
    fs::path files;  // the payload, or a release directory of the tree
    Transfer transfer = Transfer::Copy;
    // The bootstrap given apart from the payload (--bootstrap), the file of
    // the release's compiled bootstrap path; empty: none.
    fs::path bootstrap;
};

// Writes releases/N-DIGEST/ (built under a temporary name, flushed and
// renamed into place). Every file is checked again against its entry as it
// is copied or linked ("payload_changed").
void placeRelease(const fs::path& outdir, const Origin& origin, const update::Manifest& manifest);

// After placeRelease and the forms: "signatures/DIGEST" (never replacing
// one), then "release.signature", then "release.manifest", each renamed into
// place.
void placeSigned(const fs::path& outdir, const update::Manifest& manifest,
                 std::string_view manifestBytes, const std::vector<std::uint8_t>& signature);

// Writes, for the release in releases/N-DIGEST/ of the tree: a compressed
// form of each file (compressed/SHA.zst) and a patch of each changed file
// against the file at its path in the earlier releases
// (patches/BASE-SHA.zst), each only where it saves at least a sixteenth,
// each written once and checked with the bootstrap's decoder; then the
// hint file hints/DIGEST naming them with their sizes.
void writeForms(const fs::path& outdir, const update::Manifest& manifest,
                const FormOptions& options);

// The release directories (N-DIGEST) in releases, by number then name, with
// their numbers; other entries are passed over.
std::vector<std::pair<std::uint64_t, std::string>> releaseDirectories(
    const platform::Directory& releases);

// Writes bytes under a temporary name in out and renames it to name
// (publish_target_exists when it exists and existing is Refuse).
void placeFile(const platform::Directory& out, const std::string& name, std::string_view bytes,
               Existing existing);

// A refusal about one entry: the error's code, and the path and the rule it
// broke, which the program writes on a line of its own after "REJECT code".
class Refusal : public update::Error {
public:
    Refusal(const update::Error& error, std::string path, std::string rule);
    ~Refusal() override;
    // The path, any byte outside printable ASCII and the backslash written as
    // \xNN (a file name may hold a line feed), then ": " and the rule.
    std::string line() const;

private:
    std::string path_;
    std::string rule_;
};

// What a release being published is made of: what a refusal of its manifest
// names.
struct Signing {
    const fs::path& payload;
    const std::vector<PayloadFile>& files;
    std::size_t manifestBytes = 0;
    const update::Policy& policy;
};

// Each throws `error` again as a Refusal naming the entry at `path`: one
// that could not be read (its code decides the rule), one of the payload
// the walk refused (`size` as the walk saw it), or, for a failed
// verification, the entry `offender` names (the error as it is when it is
// about no entry).
[[noreturn]] void refuseReading(const update::Error& error, const std::string& path);
// Whether a failure while copying a payload file is about that file (opening
// or reading it, or what it holds), not about the output.
bool aboutPayload(const update::Error& error);
[[noreturn]] void refusePayloadEntry(const update::Error& error, const std::string& path,
                                     std::uint64_t size);
[[noreturn]] void refuseVerified(const update::Error& error,
                                 const update::detail::Offender& offender, const Signing& signing);

// The bootstrap a release carries, at this build's bootstrap path
// (KELVARIS_BOOTSTRAP_PATH). Given apart from the payload (--bootstrap FILE):
// its entry is added to the payload's ("duplicate_path" when the payload
// holds that path too; "path_rejected" when this build names no bootstrap
// path). Either way the file's launcher version, read from the marker its
// build embeds, must be at least the release's minimum launcher: a bootstrap
// that could not install its own release is "launcher_version", a file
// without the marker "launcher_marker", each naming the file.
void addBootstrap(std::vector<PayloadFile>& files, const fs::path& bootstrap);
void checkBootstrap(const Origin& origin, const std::vector<PayloadFile>& files,
                    std::uint64_t minimumLauncher);
// The launcher version the marker in a program's bytes names (ELF and PE
// alike: the marker is plain bytes of its read-only data); none without a
// marker, "launcher_marker" for markers that disagree.
std::optional<std::uint64_t> launcherVersionOf(std::string_view bytes);

// Reads the manifest and signature that target serves (a base URL, or a
// release server's tree), verifies them with this build's policy and prints
// "CHECKED release=N manifest=DIGEST" and "EXPIRES time"; "expires_soon"
// when they expire in less than warnDays days, the players' code when they
// would refuse them ("manifest_time" once expired). A base URL is read
// exactly as a player reads it, every file and form hashed: each problem
// (what fails a player's update) and each warning (what costs players) is
// a line on standard error, and the first problem's code is thrown after
// them. A release below `published`, or one that caches serve below the
// server's own, is a stale copy ("downgrade").
int check(const fs::path& target, std::uint64_t warnDays,
          std::optional<std::uint64_t> published = std::nullopt);

// One name of a release server's tree, at most `limit` bytes: a file of an
// output directory, or what a base URL serves under it; none when there is
// no such name (404, or 403 as object stores answer).
using RootReader =
    std::function<std::optional<std::string>(const std::string& name, std::uint64_t limit)>;
RootReader treeReader(const fs::path& outdir);
RootReader urlReader(const std::string& base);
// urlReader for a base URL, treeReader for anything else.
RootReader readerOf(const fs::path& target);
// This build's policy, following the chain of trust roots from its
// compiled root (version 1 of its compiled key when it has none).
update::Policy chainPolicy();
// The newest root of the chain a tree serves (roots/2, roots/3, ...), each
// step checked as players check it; a step they refuse is a Refusal naming
// it with the players' code.
update::detail::TrustRoot newestRoot(const RootReader& read, const update::Policy& policy);
// The policy a release signed by keyId (with this public key) is checked
// with before it is published to outdir: the newest root's release keys
// when this build follows a chain, "key_unlisted" when they do not hold the
// key; the compiled policy otherwise.
update::Policy releaseSigning(const fs::path& outdir, std::string_view keyId,
                              const std::array<std::uint8_t, 32>& publicKey);
// root-init, root-next, root-sign and root-publish (the usage text).
int rootCommand(const std::vector<std::string>& arguments);
// Walks the chain the reader serves and prints "CHECKED root=N" and
// "EXPIRES time"; "expires_soon" when the newest root expires in less than
// warnDays days, "root_expired" once it has.
int rootCheck(const RootReader& read, std::uint64_t warnDays);

// The program: selects the command from the arguments (element 0 is the
// program's own path), runs it and answers the exit code. Failures are thrown.
int run(const std::vector<std::string>& arguments);

}  // namespace kelvaris::tool::publisher
