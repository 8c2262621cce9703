// Signed-update library: release verification and the release store.
//
// Every failure is an Error whose message is exactly one short
// lower_snake_case code ("bad_signature", "downgrade", ...), never a path or
// any other detail. No operation returns a partial result.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// maxManifestBytes, maxFiles, maxFileBytes and maxTotalBytes: build settings,
// generated with the library.
#include <kelvaris/limits.hpp>

namespace kelvaris::update {

// One trusted Ed25519 signing key, named by the manifest's "key-id" line.
struct PublicKey {
    std::string id;
    std::array<std::uint8_t, 32> bytes{};
};

// Everything a release must satisfy. The defaults are not a valid policy on
// their own: at least one trusted key has to be added.
struct Policy {
    std::string product = "kelvaris772";
    std::string channel = "private-antibot-v1";
    std::string platform = "windows-x86_64";
    std::string launcherFeature = "native-approved-code-v1";
    std::string entrypoint = "pellgard_gl_x64.exe";
    std::vector<PublicKey> keys;
    std::vector<std::string> exactPaths = {
        "pellgard_gl_x64.exe", "libc++.dll",  "libunwind.dll", "libwinpthread-1.dll",
        "init.lua",            "config.ini",  "meta.lua",      "cacert.pem",
        "LICENSE",             "LICENSE-Pellgard.txt", "LICENSE-LLVM-MinGW.txt",
        "README-PL.txt"};
    std::vector<std::string> pathPrefixes = {"data/", "modules/", "licenses/"};
    std::uint64_t minimumRelease = 1;
    std::uint64_t launcherVersion = 1;
    std::uint64_t clockSkewSeconds = 300;
    // The chain of trust roots (docs/KEYS.md). Compiled: `keys` are all that
    // is trusted, and no root is asked for. Followed: every fetch first
    // follows the server's roots from the first one, `trustRoot` (a root
    // document; empty: version 1, listing `keys` for every use with
    // threshold 1), and the store keeps the newest accepted; new releases
    // must be signed by one of its release keys.
    enum class TrustRoots { Compiled, Followed };
    TrustRoots trustRoots = TrustRoots::Compiled;
    std::string trustRoot;
    // The largest trust root document, and signature file, accepted.
    std::uint64_t maxRootBytes = 16384;
};

// One file of a release as listed in a verified manifest: its path and
// digest view the manifest's bytes where it writes them, and live as long as
// that Manifest, or any copy of it.
struct Entry {
    std::string_view path;
    std::uint64_t size = 0;
    std::string_view sha256;
};

// The library's only failure type; what() is exactly the code.
class Error : public std::runtime_error {
public:
    // What a code leaves open where a caller has to tell cases apart (the
    // sentence a player reads, say), raised by the rule that failed. Most
    // failures carry None. Values are only ever added, never renumbered.
    enum class Detail : std::uint8_t {
        None = 0,
        // "manifest_time": the manifest's expiry time has passed; the
        // release has to be published anew, the clock is not at fault.
        ManifestExpired = 1,
        // "manifest_time": issued further ahead of this clock than the skew
        // allows: the clock is behind.
        ManifestIssuedAhead = 2,
        // "manifest_time": issued at zero, or not before its expiry: the
        // signed time window itself is invalid.
        ManifestWindow = 3,
        // "manifest_time" or "clock_rollback": the clock read zero.
        ClockUnset = 4,
        // "clock_rollback": the clock is further behind the time the store
        // last recorded than the skew allows: it was set back.
        ClockBehindStore = 5,
    };

    using std::runtime_error::runtime_error;
    Error(const char* code, Detail detail) : std::runtime_error(code), detail_(detail) {}
    ~Error() override;

    Detail detail() const noexcept { return detail_; }

private:
    Detail detail_ = Detail::None;
};

class Installer;
class Manifest;

Manifest verifyManifest(std::string_view bytes, const std::vector<std::uint8_t>& signature,
                        const Policy& policy, std::uint64_t now);

namespace detail {
// The library's own reading of a manifest kept in a store, whose expiry is
// not enforced. Not for callers.
Manifest verifyStored(std::string bytes, std::span<const std::uint8_t> signature,
                      const Policy& policy, std::uint64_t now);
// verifyManifest of bytes handed over whole, which the Manifest keeps
// without a copy (the fetch's answer of the server). Not for callers.
Manifest verifyTaken(std::string bytes, std::span<const std::uint8_t> signature,
                     const Policy& policy, std::uint64_t now);
// verifyManifest for the release publisher, which names the entry a refusal
// is about. Not for callers.
struct Offender;
Manifest verifyNaming(std::string_view bytes, std::span<const std::uint8_t> signature,
                      const Policy& policy, std::uint64_t now, Offender& offender);
}  // namespace detail

// A manifest that passed verification; it cannot be made any other way. It
// holds its bytes and signature once, shared by its copies (a copy costs no
// more than a handle), and its entries view those bytes.
class Manifest {
public:
    std::uint64_t release() const noexcept { return release_; }
    const std::string& digest() const noexcept { return digest_; }
    const std::vector<Entry>& files() const noexcept { return body_->files; }
    // The manifest exactly as it was verified, and the signature that
    // verified it.
    std::string_view bytes() const noexcept { return body_->bytes; }
    std::span<const std::uint8_t> signature() const noexcept { return body_->signature; }

private:
    // Whether a manifest whose expiry time has passed is refused (an offer)
    // or accepted (one installed earlier, read back).
    enum class Expired { Refused, Accepted };
    Manifest() = default;
    static Manifest verify(std::string bytes, std::span<const std::uint8_t> signature,
                           const Policy& policy, std::uint64_t now, Expired expired,
                           detail::Offender* offender = nullptr);

    // Where the entries' views point: its address does not change when the
    // Manifest is moved or copied.
    struct Body {
        std::string bytes;
        std::vector<std::uint8_t> signature;
        std::vector<Entry> files;
    };
    std::shared_ptr<const Body> body_;
    std::uint64_t release_ = 0;
    std::string digest_;

    friend Manifest verifyManifest(std::string_view, const std::vector<std::uint8_t>&,
                                   const Policy&, std::uint64_t);
    friend Manifest detail::verifyStored(std::string, std::span<const std::uint8_t>,
                                         const Policy&, std::uint64_t);
    friend Manifest detail::verifyTaken(std::string, std::span<const std::uint8_t>,
                                        const Policy&, std::uint64_t);
    friend Manifest detail::verifyNaming(std::string_view, std::span<const std::uint8_t>,
                                         const Policy&, std::uint64_t, detail::Offender&);
};

// What the store reports after an install or when reading the active release.
struct Result {
    enum class Status : std::int32_t { Installed = 0, AlreadyCurrent = 1 };
    Status status = Status::Installed;
    std::uint64_t release = 0;
    std::string manifestDigest;
    std::filesystem::path directory;
    std::filesystem::path executable;
    // A fetch's only: the base URL of the mirror that served the release
    // when it was not the first of its source; empty otherwise.
    std::string mirror;
};

// The release store rooted at one private directory. It holds only its
// normalised root and its own copy of the policy; the store lock is taken and
// released inside each call, so a second concurrent caller fails at once with
// "file_open_or_lock" instead of waiting.
class Installer {
public:
    Installer(std::filesystem::path root, Policy policy);

    // Installs the release described by the signed manifest from a payload
    // directory that holds exactly its files, or reports AlreadyCurrent.
    Result install(std::string_view bytes, std::span<const std::uint8_t> signature,
                   const std::filesystem::path& payload, std::uint64_t now);

    // Re-verifies the active release from the store alone and reports it.
    Result readActive(std::uint64_t now);

    // Re-verifies the active release like readActive, hands its report to
    // `verified` (which may throw to stop here), then starts its client in
    // the release directory and waits for it. The client started is the very
    // file that was verified: it stays open from its check until the process
    // has started, so a file put in its place meanwhile is never run. Answers
    // 0 when the client exited 0, else 1; "launch_create", "launch_wait".
    int launchActive(std::uint64_t now, const std::function<void(const Result&)>& verified);

private:
    struct Held;
    Result readBack(std::uint64_t now, Held* held);

    std::filesystem::path root_;
    Policy policy_;
};

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256(std::string_view bytes);

}  // namespace kelvaris::update
