// Internals of the verification, shared with the store, the fetch and the
// publisher. Not installed; nothing here is part of the public interface.
#pragma once

#include <kelvaris/update.hpp>

#include "base/failure.hpp"
#include "base/shared.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace kelvaris::update::detail {


// 1 to 64 bytes of ASCII letters, digits, '_' and '-'.
bool token(std::string_view text);
// Whether a and b are equal once ASCII upper-case letters are lowered (every
// other byte as it is).
bool equalFolded(std::string_view a, std::string_view b);
// A hash of text with ASCII letter case folded as equalFolded folds it: equal
// for any two texts that equalFolded finds equal. Not keyed: for tables of
// signed text only, whose content an attacker cannot choose.
std::uint64_t foldedHash(std::string_view text);
// The release path rules.
bool safePath(std::string_view path);
// Exact path first, then the prefixes in order.
bool allowed(const Policy& policy, std::string_view path);
void checkPolicy(const Policy& policy);

// Canonical unsigned decimal: 1 to 20 digits, no leading zero except "0"
// itself, fits 64 bits. Fails `code` ("integer" in manifests and state files).
std::uint64_t number(std::string_view text, Code code = "integer");
// Exactly 64 characters of 0-9 and a-f.
bool isHash(std::string_view text);
// Fails "format_ascii" unless every byte is tab, line feed or 32-126.
void portableText(std::string_view bytes);

// Reads line-feed terminated lines from a text held elsewhere.
struct Lines {
    std::string_view bytes;
    std::size_t at = 0;

    std::string_view next();                  // "format_line"
    std::string value(std::string_view name);  // "format_field"
    void end();                               // "format_end"
};

// The manifest's text, for the verifier that reads it and the publisher that
// writes it: the first line, the header fields in their order (each "name"
// TAB value), then one line per file and "end".
inline constexpr std::string_view manifestMagic = "KELVARIS-UPDATE-V1";
inline constexpr std::string_view manifestFields[] = {
    "product", "channel", "platform", "key-id", "release", "minimum-launcher",
    "launcher-feature", "issued", "expires", "files"};
// The entry a failed verification is about, as the manifest writes it, and
// the entry it clashes with: an earlier one equal apart from letter case
// ("duplicate_path"), or one that is the directory of `path`
// ("file_directory_conflict"). `path` is the policy's entrypoint for
// "missing_entrypoint"; both stay empty for a failure about no entry.
struct Offender {
    std::string path;
    std::string other;
};

// One "file" TAB size TAB digest TAB path line, split but not judged, its
// fields viewing the line: "entry_format" for any other shape, "integer"
// for a size that is not one.
Entry splitEntry(std::string_view line);
// The line of one entry, ending in a line feed.
std::string entryLine(const Entry& entry);

// What a manifest's verification answers besides its entries.
struct Verdict {
    std::uint64_t release = 0;
    std::string digest;
};
// verifyManifest for a caller that needs no entry (the bootstrap's verify
// command): the same checks in the same order with the same failures, but
// the entries are judged where the manifest writes them and never copied.
Verdict verifyOnly(std::string_view bytes, std::span<const std::uint8_t> signature,
                   const Policy& policy, std::uint64_t now);

// A tree walk stops here: room for every file of the largest release and
// directories to hold them.
inline constexpr std::size_t maxTreeEntries = 16 * maxFiles;
// A release's name in a store and on the server: "N-DIGEST".
inline std::string releaseName(std::uint64_t release, std::string_view digest) {
    return std::to_string(release) + "-" + std::string(digest);
}
inline std::string releaseName(const Manifest& m) { return releaseName(m.release(), m.digest()); }

}  // namespace kelvaris::update::detail
