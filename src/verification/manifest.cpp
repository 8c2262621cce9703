// Verification of a signed manifest. The signature is checked over the raw
// bytes before any of the content is looked at, so untrusted input costs at
// most one Ed25519 verification per trusted key before it is rejected.
#include "base/failure.hpp"
#include "verification/manifest.hpp"
#include "verification/paths.hpp"
#include "verification/text.hpp"

#include "base/workers.hpp"
#include "verification/crypto.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvaris::update {

namespace {

using detail::require;

constexpr std::size_t minManifestBytes = detail::manifestMagic.size() + 1;
constexpr std::size_t signatureBytes = 64;
constexpr std::string_view entryStart = "file\t";
// From this size on, a manifest's digest is worth a thread of its own: it
// then takes a few times longer than starting one.
constexpr std::size_t concurrentDigestBytes = 256 * 1024;

// Issued and expires against the caller's clock; see Manifest::verify. Every
// rule fails "manifest_time", each with a detail of its own: an expired
// release and a wrong clock are told apart by whoever explains the failure.
void checkTimes(const Policy& policy, std::uint64_t now, std::uint64_t issued,
                std::uint64_t expires, bool requireFresh) {
    using Detail = Error::Detail;
    require(now != 0, "manifest_time", Detail::ClockUnset);
    require(issued != 0 && issued < expires, "manifest_time", Detail::ManifestWindow);
    require(issued <= now || issued - now <= policy.clockSkewSeconds, "manifest_time",
            Detail::ManifestIssuedAhead);
    require(!requireFresh || now < expires, "manifest_time", Detail::ManifestExpired);
}

}  // namespace

Entry detail::splitEntry(std::string_view line) {
    require(line.size() >= entryStart.size() && line.starts_with(entryStart), "entry_format");
    std::string_view rest = line.substr(entryStart.size());
    const std::size_t sizeEnd = rest.find('\t');
    require(sizeEnd != std::string_view::npos, "entry_format");
    Entry entry;
    entry.size = detail::number(rest.substr(0, sizeEnd));
    rest = rest.substr(sizeEnd + 1);
    const std::size_t digestEnd = rest.find('\t');
    require(digestEnd != std::string_view::npos, "entry_format");
    entry.sha256 = rest.substr(0, digestEnd);
    entry.path = rest.substr(digestEnd + 1);
    return entry;
}

std::string detail::entryLine(const Entry& entry) {
    std::string line(entryStart);
    line.append(std::to_string(entry.size)).append("\t").append(entry.sha256).append("\t");
    return line.append(entry.path).append("\n");
}

namespace {

// The listed paths, found whatever their letter case: an open-addressing
// table at most half full whose slots name a path by where it is written in
// the manifest, so that no path is copied or folded ahead. A slot holds the
// path's offset (a manifest is far below 4 GiB), its length (at most 255:
// every path has passed the path rules) and 24 more bits of its hash, which
// settle most probes without reading the path. It hashes, as the manifest is
// already known to be signed by a trusted key when it is filled. Views are
// never empty: every path and every directory looked up has passed the path
// rules.
class FoldedPaths {
public:
    FoldedPaths(std::string_view bytes, std::size_t count)
        : bytes_(bytes), slots_(std::bit_ceil(std::max<std::size_t>(2 * count, 16))) {}

    // The hash of a path about to be inserted. Its first slot is asked into
    // the cache now, so that the checks that come before the insert run
    // while it arrives instead of waiting for it.
    std::uint64_t prepare(std::string_view path) const {
        const std::uint64_t hash = detail::foldedHash(path);
        __builtin_prefetch(&slots_[first(hash)]);
        return hash;
    }
    // The path already there, or an empty view when it was added. `path` is
    // a view into the manifest, `hash` what prepare answered for it.
    std::string_view insert(std::string_view path, std::uint64_t hash) {
        std::size_t i = first(hash);
        for (; slots_[i] != 0; i = next(i))
            if (const std::string_view there = match(slots_[i], hash, path); !there.empty())
                return there;
        slots_[i] = (hash & tagMask) | (std::uint64_t{path.size()} << 32) |
                    static_cast<std::uint64_t>(path.data() - bytes_.data());
        return {};
    }
    // The path as it was added, or an empty view.
    std::string_view find(std::string_view path) const {
        const std::uint64_t hash = detail::foldedHash(path);
        for (std::size_t i = first(hash); slots_[i] != 0; i = next(i))
            if (const std::string_view there = match(slots_[i], hash, path); !there.empty())
                return there;
        return {};
    }

private:
    static constexpr std::uint64_t tagMask = ~std::uint64_t{0} << 40;
    static_assert(maxManifestBytes < (std::uint64_t{1} << 32));

    // The path of a filled slot when it equals `path` apart from letter case.
    std::string_view match(std::uint64_t slot, std::uint64_t hash, std::string_view path) const {
        if ((slot & tagMask) != (hash & tagMask) || ((slot >> 32) & 0xFF) != path.size())
            return {};
        const std::string_view there = bytes_.substr(slot & 0xFFFFFFFF, path.size());
        return detail::equalFolded(there, path) ? there : std::string_view{};
    }
    std::size_t first(std::uint64_t hash) const { return hash & (slots_.size() - 1); }
    std::size_t next(std::size_t i) const { return (i + 1) & (slots_.size() - 1); }

    std::string_view bytes_;
    std::vector<std::uint64_t> slots_;
};

// No entry may also be the directory of another entry, case ignored. Paths
// are visited in manifest order, where neighbours mostly share their
// directories: a directory that the previous path has, in the same case, has
// been looked up already. A conflict goes to `conflict` (which fails) with
// the path and the entry that is its directory.
template <typename PathAt, typename Conflict>
void noFileDirectoryConflict(const FoldedPaths& paths, std::size_t count, const PathAt& pathAt,
                             const Conflict& conflict) {
    std::string_view previous;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string_view path = pathAt(i);
        for (std::size_t slash = path.find('/'); slash != std::string_view::npos;
             slash = path.find('/', slash + 1)) {
            const std::string_view directory = path.substr(0, slash);
            if (previous.size() > slash && previous[slash] == '/' &&
                previous.starts_with(directory))
                continue;
            const std::string_view file = paths.find(directory);
            if (!file.empty()) conflict(path, file);
        }
        previous = path;
    }
}

// The `count` entry lines that follow the header, and the end line: each
// entry judged by the limits and the path rules, then all of them together:
// no two paths alike apart from letter case, the entrypoint among them, no
// path below another. `bytes` is the whole manifest, `lines` at the first
// entry line. Every check is made on the manifest's own bytes; the entries,
// views of them, go to `kept` only when the caller keeps them.
void entries(std::string_view bytes, detail::Lines& lines, std::uint64_t count,
             const Policy& policy, detail::Offender* offender, std::vector<Entry>* kept) {
    // Fails with the code, naming the entries it is about to the publisher.
    const auto refuse = [&](detail::Code code, std::string_view path,
                            std::string_view other = {}) {
        if (offender) {
            offender->path = path;
            offender->other = other;
        }
        detail::fail(code);
    };
    FoldedPaths paths(bytes, count);
    // The paths in manifest order for the last check: those of the kept
    // entries, else views of the manifest.
    std::vector<std::string_view> order;
    if (kept)
        kept->reserve(count);
    else
        order.reserve(count);
    bool hasEntrypoint = false;
    std::uint64_t total = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        const Entry entry = detail::splitEntry(lines.next());
        const std::uint64_t hash = paths.prepare(entry.path);
        require(detail::isHash(entry.sha256), "missing_or_invalid_hash");
        // Compared with what is left of the total before adding, so the sum
        // never exceeds maxTotalBytes and cannot overflow.
        if (entry.size > maxFileBytes || entry.size > maxTotalBytes - total)
            refuse("file_limit", entry.path);
        if (!detail::safePath(entry.path) || !detail::allowed(policy, entry.path))
            refuse("path_rejected", entry.path);
        if (const std::string_view earlier = paths.insert(entry.path, hash); !earlier.empty())
            refuse("duplicate_path", entry.path, earlier);
        if (entry.path == policy.entrypoint) hasEntrypoint = true;
        total += entry.size;
        if (kept)
            kept->push_back(entry);
        else
            order.push_back(entry.path);
    }
    lines.end();
    if (!hasEntrypoint) refuse("missing_entrypoint", policy.entrypoint);
    noFileDirectoryConflict(
        paths, count,
        [&](std::size_t i) -> std::string_view { return kept ? (*kept)[i].path : order[i]; },
        [&](std::string_view path, std::string_view file) {
            refuse("file_directory_conflict", path, file);
        });
}

// The whole verification (see Manifest::verify), the entries put in `kept`
// when it is given.
detail::Verdict verified(std::string_view bytes, std::span<const std::uint8_t> signature,
                         const Policy& policy, std::uint64_t now, bool requireFresh,
                         detail::Offender* offender, std::vector<Entry>* kept) {
    detail::checkPolicy(policy);
    require(bytes.size() >= minManifestBytes && bytes.size() <= maxManifestBytes &&
                signature.size() == signatureBytes,
            "manifest_limit");

    // Every key is tried, so "key-id" can later be matched against all of them.
    std::set<std::string> signedBy;
    for (const PublicKey& key : policy.keys)
        if (detail::signedWith(key, bytes, signature)) signedBy.insert(key.id);
    require(!signedBy.empty(), "bad_signature");

    detail::portableText(bytes);
    detail::Lines lines{bytes};
    require(lines.next() == detail::manifestMagic, "format_magic");
    require(lines.value("product") == policy.product, "product");
    require(lines.value("channel") == policy.channel, "channel");
    require(lines.value("platform") == policy.platform, "platform");
    require(signedBy.contains(lines.value("key-id")), "key_id");

    detail::Verdict verdict;
    verdict.release = detail::number(lines.value("release"));
    require(verdict.release >= policy.minimumRelease, "below_minimum_release");
    const std::uint64_t minimumLauncher = detail::number(lines.value("minimum-launcher"));
    require(minimumLauncher != 0 && minimumLauncher <= policy.launcherVersion,
            "launcher_version");
    require(lines.value("launcher-feature") == policy.launcherFeature, "launcher_feature");
    const std::uint64_t issued = detail::number(lines.value("issued"));
    const std::uint64_t expires = detail::number(lines.value("expires"));
    checkTimes(policy, now, issued, expires, requireFresh);
    const std::uint64_t count = detail::number(lines.value("files"));
    require(count >= 1 && count <= maxFiles, "file_count");

    // The digest is taken on a second thread while the entries are read,
    // when the manifest is large enough to be worth one. A failure of the
    // entries decides over one of the digest, as if they ran in this order.
    detail::runInOrder(
        2,
        [&](std::size_t task) {
            if (task == 0)
                entries(bytes, lines, count, policy, offender, kept);
            else
                verdict.digest = sha256(bytes);
        },
        bytes.size() >= concurrentDigestBytes ? detail::workerCount() : 1);
    return verdict;
}

}  // namespace

Manifest Manifest::verify(std::string bytes, std::span<const std::uint8_t> signature,
                          const Policy& policy, std::uint64_t now, Expired expired,
                          detail::Offender* offender) {
    // The entries are views of the body's own bytes, which no move of the
    // Manifest relocates.
    const auto body = std::make_shared<Body>();
    body->bytes = std::move(bytes);
    detail::Verdict verdict = verified(body->bytes, signature, policy, now,
                                       expired == Expired::Refused, offender, &body->files);
    body->signature.assign(signature.begin(), signature.end());
    Manifest manifest;
    manifest.body_ = body;
    manifest.release_ = verdict.release;
    manifest.digest_ = std::move(verdict.digest);
    return manifest;
}

Manifest verifyManifest(std::string_view bytes, const std::vector<std::uint8_t>& signature,
                        const Policy& policy, std::uint64_t now) {
    return Manifest::verify(std::string(bytes), signature, policy, now,
                            Manifest::Expired::Refused);
}

namespace detail {

Manifest verifyStored(std::string bytes, std::span<const std::uint8_t> signature,
                      const Policy& policy, std::uint64_t now) {
    return Manifest::verify(std::move(bytes), signature, policy, now, Manifest::Expired::Accepted);
}

Manifest verifyTaken(std::string bytes, std::span<const std::uint8_t> signature,
                     const Policy& policy, std::uint64_t now) {
    return Manifest::verify(std::move(bytes), signature, policy, now, Manifest::Expired::Refused);
}

Manifest verifyNaming(std::string_view bytes, std::span<const std::uint8_t> signature,
                      const Policy& policy, std::uint64_t now, Offender& offender) {
    return Manifest::verify(std::string(bytes), signature, policy, now,
                            Manifest::Expired::Refused, &offender);
}

Verdict verifyOnly(std::string_view bytes, std::span<const std::uint8_t> signature,
                   const Policy& policy, std::uint64_t now) {
    return verified(bytes, signature, policy, now, true, nullptr, nullptr);
}

}  // namespace detail

}  // namespace kelvaris::update
