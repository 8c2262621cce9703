// The manifest's text and its verification beyond the public interface
// (manifest.cpp), for the verifier that reads it, the bootstrap's verify
// command and the publisher that writes it.
#pragma once

#include <kelvaris/update.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kelvaris::update::detail {

// The manifest's text: the first line, the header fields in their order (each
// "name" TAB value), then one line per file and "end".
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

}  // namespace kelvaris::update::detail
