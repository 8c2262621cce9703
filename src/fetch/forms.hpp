// The forms a release file may travel in besides its raw bytes: a compressed
// form, and patches against files of earlier releases. Both are single zstd
// frames on the release server, named by content so that any cache may keep
// them for good, and listed with their sizes in a small hint file per
// release, so that the bootstrap never asks for one that does not exist:
//
//   compressed/<sha256 of the file>.zst
//   patches/<sha256 of the base>-<sha256 of the file>.zst  (the base as prefix)
//   hints/<manifest digest>
//
// Nothing here is trusted: a form is only a way to bytes that must hash to
// the manifest's digest, and a hint that lies costs at most a fallback.
#pragma once

#include "fetch/controls.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvaris::update::fetch {

// The directories of the forms on the server, below the base URL.
inline constexpr std::string_view compressedFolder = "compressed/";
inline constexpr std::string_view patchesFolder = "patches/";
inline constexpr std::string_view hintsFolder = "hints/";
// Where a release whose hint file says so serves each file: once, under its
// SHA-256, whichever releases list it; immutable, so any cache keeps it.
inline constexpr std::string_view byHashFolder = "by-hash/";
inline constexpr std::string_view formSuffix = ".zst";

// A hint file holds at most this many bytes: a compressed form and a few
// patches for each of the most files a manifest lists.
inline constexpr std::size_t maxHintBytes = 4 << 20;

// The largest window a frame may ask for: a patch's window spans its base and
// its result, each at most maxFileBytes, up to the largest window the decoder
// supports (a patch of larger files refers to the last 2 GiB before each
// byte only).
inline constexpr unsigned maxWindowLog = [] {
    unsigned log = 0;
    constexpr unsigned decoderLargest = 31;  // zstd's largest window on 64-bit systems
    while (log < decoderLargest && (std::uint64_t{1} << log) < 2 * maxFileBytes) ++log;
    return log;
}();

// The file name of a compressed form (no base) or of a patch against base.
std::string formName(std::string_view sha256, std::string_view baseSha256 = {});

// What a hint file says of one release: for each file (by its place in the
// manifest, whose entry names its content), the size of its compressed form
// and of its patches, by base.
struct Hints {
    struct Patch {
        std::string base;  // the base's SHA-256
        std::uint64_t baseSize = 0;
        std::uint64_t size = 0;
    };
    struct Forms {
        std::uint64_t compressed = 0;  // 0: none
        std::vector<Patch> patches;
    };
    std::map<std::size_t, Forms> files;
    // The release's raw files are served below byHashFolder, each under its
    // SHA-256, not below its release's directory.
    bool byHash = false;
};

// The hint file's text, short because it names every file of a release:
//   KELVARIS-HINTS-V1
//   by-hash                                       (optional, right after the first line)
//   z TAB index TAB size                          (a compressed form)
//   p TAB index TAB base-sha256 TAB base-size TAB size   (a patch)
//   end
// one line per form, in any order; index is the file's place in the
// manifest, from 0.
std::string hintsText(const Hints& hints);
// The hints of a text; none at all for a text that is not exactly that shape
// (a malformed hint file is as good as no hint file).
Hints parseHints(std::string_view text);

// Streams one form into its result, as its bytes arrive: the result is a
// file of exactly the listed size, written through a mapping (a patch may
// copy from anywhere in what it already wrote, so the decoder keeps no
// window of its own) and hashed as it is written; the base of a patch is
// read through a mapping of the held file. What the process keeps resident
// is bounded by what a small slice of input can produce, whatever the file's
// size: the pages of both mappings are given up every few MiB.
//
// Every form is untrusted: a frame that is not one zstd frame declaring the
// listed size, that asks for a window above maxWindowLog or a dictionary,
// that would write past the listed size, that does not decode, or that has
// bytes after its end is "form_invalid", at the first byte that shows it.
class FormDecoder {
public:
    // output: a new, empty file open for writing, made `size` bytes long
    // here; base: the held base of a patch, none for a compressed form.
    FormDecoder(platform::File& output, std::uint64_t size, const platform::File* base);
    ~FormDecoder();
    FormDecoder(const FormDecoder&) = delete;
    FormDecoder& operator=(const FormDecoder&) = delete;

    void feed(std::span<const std::uint8_t> bytes);
    // The frame ended at exactly the listed size ("form_invalid" otherwise):
    // the result's SHA-256. The result's mapping ends here.
    std::string finish();

private:
    void decode(std::span<const std::uint8_t> bytes);

    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace kelvaris::update::fetch
