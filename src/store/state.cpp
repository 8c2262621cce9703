// The store's state record, release names and metadata, its lock, the clock
// check and the receipt.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "store/layout.hpp"
#include "verification/release.hpp"
#include "verification/text.hpp"

namespace kelvaris::update::detail {

namespace {

// parseState compares the whole first line with this, so changing it turns every stored record
// into a damaged one.
constexpr const char* stateHeader = "KELVARIS-STATE-V1";

}  // namespace

// Writes the fields in the order parseState reads them; the two must change together. Release 12
// at time 500 gives the header, "release\t12", "manifest\t" with the digest, "time\t500" and
// "end", each closed by a newline.
std::string stateText(std::uint64_t release, const std::string& digest, std::uint64_t time) {
    return std::string(stateHeader) + "\nrelease\t" + std::to_string(release) + "\nmanifest\t" +
           digest + "\ntime\t" + std::to_string(time) + "\nend\n";
}

namespace {

// The record's grammar; every failure is one of its codes.
State parseState(std::string_view bytes) {
    State state;
    portableText(bytes);
    Lines lines{bytes};
    require(lines.next() == stateHeader, "state_format");
    const std::uint64_t release = number(lines.value("release"));
    std::string digest = lines.value("manifest");
    const std::uint64_t time = number(lines.value("time"));
    lines.end();
    // Zero is refused for both numbers, so a state that exists always has a release and a time to
    // compare with.
    require(release != 0 && isHash(digest) && time != 0, "state_format");
    state.release = release;
    state.time = time;
    state.digest = std::move(digest);
    state.exists = true;
    return state;
}

}  // namespace

// Three outcomes return: no file leaves the default state, a good record fills `state`, and bad
// content fills `damage` and `damaged`. Failures to reach or read the file are thrown instead, so
// healing acts on bad content alone.
StateRead readState(const platform::Directory& root) {
    StateRead read;
    const platform::Kind kind = root.kind(stateFileName);
    // An unknown kind must not pass for a missing file: an installed store would look fresh and
    // lose its floor against downgrades.
    require(kind != platform::Kind::Unknown, "filesystem_status");
    if (kind == platform::Kind::Missing) return read;
    platform::File file(root, stateFileName, platform::File::Mode::Read);
    // The first bytes only, whatever the file's size: a record is far
    // shorter, and a damaged file is kept only as far as this.
    std::string bytes;
    bool longer = false;
    std::array<std::uint8_t, 512> buffer{};
    while (const std::size_t got = file.read(buffer.data(), buffer.size())) {
        // Cannot wrap, since no more than `room` bytes are ever appended. With 100 bytes of room
        // and 512 read, 100 are kept and `longer` is set; a read that fills the room exactly
        // leaves the decision to the next read.
        const std::size_t room = maxDamagedStateBytes - bytes.size();
        bytes.append(reinterpret_cast<const char*>(buffer.data()), std::min(got, room));
        if (got > room) {
            longer = true;
            break;
        }
    }
    try {
        // Two limits apply: `longer` means the file passed what is kept of a damaged one, while
        // maxStateBytes bounds a valid record.
        require(!longer && bytes.size() <= maxStateBytes, "file_limit");
        read.state = parseState(bytes);
    } catch (const Error& error) {
        read.damage = error;
        read.damaged = std::move(bytes);
    }
    return read;
}

// For callers that do not heal: the damage kept by readState is thrown with its own code.
State loadState(const platform::Directory& root) {
    StateRead read = readState(root);
    if (read.damage) throw *read.damage;
    return read.state;
}

void replaceSmall(const platform::Directory& root, const std::string& name,
                  const std::string& text) {
    // The text is written whole under a temporary name in the same directory and then published
    // over the old file, so a reader finds either the old or the new content. The prefix is the
    // one prune looks for when a crash leaves the temporary behind.
    const std::string temporary = ".state-" + uniqueId();
    try {
        platform::writeNew(root, temporary, text, platform::Access::Public);
        root.publish(temporary, root, name, Existing::Replace);
    } catch (const Error& error) {
        // After a failed undo the temporary name may hold the old file: it
        // is left for whoever repairs the store.
        if (std::string_view(error.what()) != "publish_undo_failed") root.removeFile(temporary);
        throw;
    } catch (...) {
        root.removeFile(temporary);
        throw;
    }
}

platform::Directory releaseDirectory(const platform::Directory& root, const std::string& name) {
    return root.child(std::string(releasesName) + "/" + name, Missing::Fail);
}

StoredMetadata readActiveMetadata(const platform::Directory& root, const State& state) {
    return readMetadata(releaseDirectory(root, releaseName(state.release, state.digest)));
}

std::optional<std::uint64_t> releaseOf(const std::string& name) {
    const std::size_t dash = name.find('-');
    // The missing dash is tested first because npos + 1 wraps to 0, which would test the whole
    // name as a hash. A name such as "12-" followed by a hash gives 12.
    if (dash == std::string::npos || !isHash(std::string_view(name).substr(dash + 1)))
        return std::nullopt;
    // Callers pass whatever names a directory listing yields, so a prefix that is no number means
    // "not a release" instead of ending their listing.
    try {
        return number(std::string_view(name).substr(0, dash));
    } catch (const Error&) {
        return std::nullopt;
    }
}

// Both files are read within their limits but not verified; Session::storedManifest does that.
StoredMetadata readMetadata(const platform::Directory& release) {
    StoredMetadata stored;
    stored.manifest = platform::readSmall(release, manifestName, maxManifestBytes);
    stored.signature = platform::readSmall(release, signatureName, maxSignatureBytes);
    return stored;
}

std::optional<std::string> readValidatorRecord(const platform::Directory& root,
                                               std::uint64_t limit) {
    // Anything but a regular file counts as no record.
    if (root.kind(validatorName) != platform::Kind::Regular) return std::nullopt;
    return platform::readSmall(root, validatorName, limit);
}

void writeValidatorRecord(const platform::Directory& root, const std::string& text) {
    // An empty text stands for no record, so the file is removed, if there is one, and not left
    // empty.
    if (!text.empty()) {
        replaceSmall(root, validatorName, text);
    } else if (root.kind(validatorName) != platform::Kind::Missing) {
        root.removeFile(validatorName);
    }
}

// The time stored here is what checkTime later holds the clock against.
void persist(const platform::Directory& root, const Manifest& m, std::uint64_t time) {
    replaceSmall(root, stateFileName, stateText(m.release(), m.digest(), time));
}

Standing standing(const State& state, const Manifest& m) {
    // The number decides first and the digest only between equal numbers. Against an active
    // release 7, an offer of 6 is Lower and 8 is Later whatever their digests.
    if (m.release() < state.release) return Standing::Lower;
    if (m.release() > state.release) return Standing::Later;
    return m.digest() == state.digest ? Standing::Active : Standing::OtherManifest;
}

void requireInstallable(Standing standing) {
    require(standing != Standing::Lower, "downgrade");
    require(standing != Standing::OtherManifest, "same_release_different_digest");
}

void checkTime(const State& s, const Policy& p, std::uint64_t now) {
    require(now != 0, "clock_rollback", Error::Detail::ClockUnset);
    // The first comparison keeps the unsigned subtraction from wrapping when the clock is ahead.
    // With a stored time of 1000 and a skew of 300, a clock of 700 passes and 699 is refused.
    require(s.time <= now || s.time - now <= p.clockSkewSeconds, "clock_rollback",
            Error::Detail::ClockBehindStore);
}

Result result(const fs::path& root, const Manifest& m, const Policy& p, Result::Status status) {
    Result r;
    r.status = status;
    r.release = m.release();
    r.manifestDigest = m.digest();
    r.directory = platform::nativePath(root / releasesName / releaseName(m));
    // Built on r.directory, which must be set before it.
    r.executable = r.directory / p.entrypoint;
    return r;
}

platform::File lockStore(const platform::Directory& root) {
    // The lock file is the store's lock for every reader of the layout; the
    // lock on the root's own handle is what no rename of the file can
    // defeat.
    platform::File lock(root, lockName, platform::File::Mode::Lock, platform::Access::Private);
    // This lock belongs to the root's handle and the other to the returned File, so the caller
    // must keep both for as long as it needs the store.
    root.lockExclusive();
    return lock;
}

// Probes by trying an exclusive lock, which fails while a client's Active holds the shared one.
// Only that failure means "held"; any other error goes to the caller.
bool heldByClient(const platform::Directory& releases, const std::string& name) {
    const platform::Directory directory = releases.child(name, Missing::Fail);
    try {
        directory.lockExclusive();
        return false;
    } catch (const Error& error) {
        if (hasCode(error, "file_open_or_lock")) return true;
        throw;
    }
}

}  // namespace kelvaris::update::detail
