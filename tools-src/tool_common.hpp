// Helpers shared by the programs: the release policy built from the compiled
// build inputs, bounded readers for local input files, the canonical number
// parser, the clock and the receipt line.
//
// Every failure is an update::Error whose message is exactly its code.
#pragma once

#include <kelvaris/update.hpp>

#include <codes.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kelvaris::tool {

// Throws update::Error(code) when condition is false.
void require(bool condition, update::detail::Code code);

// The library's default policy with the compiled product, channel, launcher
// feature and version, entrypoint, and the compiled exact paths and path
// prefixes in place of the library's ("compiled_entrypoint" when those do
// not allow the entrypoint). Keys and the minimum release are left to the
// caller.
update::Policy releasePolicy();

// The trust of this build: the release policy plus the compiled minimum
// release and the one compiled key under the compiled key id ("number",
// "compiled_key"). The bootstrap installs and the publisher signs only what
// this policy accepts.
update::Policy compiledPolicy();

// The whole file, at most limit bytes. "input_open" when it cannot be opened
// (missing, a directory, no access), "input_limit" when it holds more than
// limit bytes, "input_read" when reading stops before the end.
std::string read(const std::filesystem::path& path, std::size_t limit);

// A detached signature file: exactly 64 bytes. Longer fails in the read
// ("input_limit"), shorter is "signature_length".
std::vector<std::uint8_t> signature(const std::filesystem::path& path);

// Canonical decimal: 1 to 20 ASCII digits, no leading zero except "0", at
// most the largest unsigned 64-bit value; else "number".
std::uint64_t number(std::string_view text);

// The absolute local form of path (joined to the current directory, no
// normalisation). The empty path and a path beginning with exactly two
// slashes are not local paths: "local_windows_path".
std::filesystem::path native(std::filesystem::path path);

// Whole seconds since the Unix epoch, truncated; "clock" unless above zero.
std::uint64_t now();

// Writes "OK release=N manifest=D" and a line feed to standard output and
// flushes it, so the line precedes anything a launched client prints.
void receipt(const update::Result& result);

}  // namespace kelvaris::tool
