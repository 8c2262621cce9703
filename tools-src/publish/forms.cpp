// The compressed forms and patches of a release, and its hint file: written
// into the server's tree after the release's files and before its signature,
// each named by content and written once, so that any cache may keep it for
// good. A form is written only where it saves room, and each one is decoded
// again with the bootstrap's own decoder before the hint file names it: a
// hint never leads a player to a form this build would refuse.
#include "publisher.hpp"

#include "fetch/forms.hpp"
#include "verification/release.hpp"
#include "verification/text.hpp"
#include "store/store.hpp"
#include "tool_common.hpp"

#include <zstd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelvaris::tool::publisher {

namespace {

namespace fetch = update::fetch;
using platform::Access;
using platform::Directory;
using platform::File;
using platform::Kind;

struct CContextFree {
    void operator()(ZSTD_CCtx* context) const noexcept { ZSTD_freeCCtx(context); }
};

// A form is worth its request only when it is at most this part of the file.
bool saves(std::uint64_t form, std::uint64_t file) { return form <= file - file / 16; }

// One zstd frame of `bytes`, with `base` as its prefix for a patch: the
// window spans base and result, long-distance matching finds what moved.
std::string compress(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> base,
                     int level) {
    std::unique_ptr<ZSTD_CCtx, CContextFree> context(ZSTD_createCCtx());
    require(context != nullptr, "form_invalid");
    ZSTD_CCtx* c = context.get();
    const auto set = [&](ZSTD_cParameter which, int value) {
        require(!ZSTD_isError(ZSTD_CCtx_setParameter(c, which, value)), "form_invalid");
    };
    set(ZSTD_c_compressionLevel, level);
    set(ZSTD_c_checksumFlag, 0);
    set(ZSTD_c_contentSizeFlag, 1);
    if (!base.empty()) {
        unsigned log = 10;
        while (log < fetch::maxWindowLog && (std::uint64_t{1} << log) < base.size() + bytes.size())
            ++log;
        set(ZSTD_c_windowLog, static_cast<int>(log));
        set(ZSTD_c_enableLongDistanceMatching, 1);
        require(!ZSTD_isError(ZSTD_CCtx_refPrefix(c, base.data(), base.size())), "form_invalid");
    }
    std::string out(ZSTD_compressBound(bytes.size()), '\0');
    const std::size_t size = ZSTD_compress2(c, out.data(), out.size(), bytes.data(), bytes.size());
    require(!ZSTD_isError(size), "form_invalid");
    out.resize(size);
    return out;
}

// A quick level first. A small file, or one whose quick compressed form
// saves room, is compressed again at the level asked for and the smaller
// kept; a file that hardly compresses (packed game data, media) gains
// nothing from a slow level, only minutes: its patch finds the unchanged
// parts as well at the quick level.
constexpr int quickLevel = 3;
constexpr std::uint64_t thoroughBytes = 1 << 20;

std::string smallest(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> base,
                     int level, bool thorough) {
    std::string quick = compress(bytes, base, std::min(level, quickLevel));
    if (level <= quickLevel || !thorough) return quick;
    std::string slow = compress(bytes, base, level);
    return slow.size() < quick.size() ? slow : quick;
}

// The form decodes, with the bootstrap's decoder, to exactly the file.
void check(const Directory& scratch, const std::string& form, const update::Entry& entry,
           const File* base) {
    const std::string name = ".check-" + update::platform::randomHex(8);
    try {
        File output(scratch, name, File::Mode::New, Access::Private);
        fetch::FormDecoder decoder(output, entry.size, base);
        decoder.feed(std::span(reinterpret_cast<const std::uint8_t*>(form.data()), form.size()));
        require(decoder.finish() == entry.sha256, "form_invalid");
    } catch (...) {
        scratch.removeFile(name);
        throw;
    }
    scratch.removeFile(name);
}

// The size of the form at name in folder, written now unless it is there.
std::uint64_t place(const Directory& folder, const std::string& name, const std::string& form) {
    if (folder.kind(name) == Kind::Regular) return File(folder, name, File::Mode::Read).size();
    placeFile(folder, name, form, platform::Existing::Refuse);
    return form.size();
}

// The releases below `release` in the tree, the highest `count` of them, by
// directory name.
std::vector<std::string> earlier(const Directory& releases, std::uint64_t release,
                                 std::size_t count) {
    std::vector<std::string> names;
    const auto found = releaseDirectories(releases);
    for (auto it = found.rbegin(); it != found.rend() && names.size() < count; ++it)
        if (it->first < release) names.push_back(it->second);
    return names;
}

}  // namespace

std::vector<std::pair<std::uint64_t, std::string>> releaseDirectories(
    const Directory& releases) {
    std::vector<std::pair<std::uint64_t, std::string>> found;
    releases.list([&](const std::string& name, Kind kind) {
        const std::size_t dash = name.find('-');
        if (kind != Kind::Directory || dash == std::string::npos || name.starts_with(".")) return;
        try {
            found.emplace_back(update::detail::number(name.substr(0, dash)), name);
        } catch (const update::Error&) {
        }
    });
    std::sort(found.begin(), found.end());
    return found;
}

void writeForms(const fs::path& outdir, const update::Manifest& manifest, const FormOptions& options) {
    if (options.level == 0) return;
    const Directory out = Directory::named(outdir, Missing::Fail);
    const Directory releases = out.child("releases", Missing::Fail);
    const Directory release = releases.child(update::detail::releaseName(manifest), Missing::Fail);
    const Directory compressed =
        out.child("compressed", Missing::Create, Directory::storeCodes, Access::Public);
    const Directory patches =
        out.child("patches", Missing::Create, Directory::storeCodes, Access::Public);
    const Directory hintsFolder =
        out.child("hints", Missing::Create, Directory::storeCodes, Access::Public);
    std::vector<Directory> bases;
    for (const std::string& name : earlier(releases, manifest.release(), options.patchReleases))
        bases.push_back(releases.child(name, Missing::Fail));

    // Every file is under by-hash/ by now (placeRelease): players ask for it
    // there, one URL for the same bytes in every release.
    fetch::Hints hints;
    hints.byHash = true;
    std::size_t bytes = fetch::hintsText(hints).size();
    // A hint file stays within what the bootstrap reads: forms beyond it
    // are left unnamed.
    const auto room = [&](std::size_t line) {
        if (bytes + line > fetch::maxHintBytes) return false;
        bytes += line;
        return true;
    };
    std::map<std::string, bool> done;  // contents already handled
    for (std::size_t index = 0; index < manifest.files().size(); ++index) {
        const update::Entry& entry = manifest.files()[index];
        const std::string at = std::to_string(index);
        if (entry.size == 0 || !done.emplace(entry.sha256, true).second) continue;
        File file = update::detail::openListed(release, entry.path);
        const platform::Mapping mapped = platform::Mapping::read(file);
        const std::span<const std::uint8_t> source = mapped.bytes();
        fetch::Hints::Forms forms;

        const std::string name = fetch::formName(entry.sha256);
        const bool held = compressed.kind(name) == Kind::Regular;
        bool thorough = entry.size <= thoroughBytes;
        std::string form;
        if (!held) {
            form = compress(source, {}, std::min(options.level, quickLevel));
            thorough = thorough || saves(form.size(), entry.size);
            if (thorough && options.level > quickLevel) {
                std::string slow = compress(source, {}, options.level);
                if (slow.size() < form.size()) form = std::move(slow);
            }
        }
        if (held || saves(form.size(), entry.size)) {
            if (!held) check(compressed, form, entry, nullptr);
            const std::uint64_t size = place(compressed, name, form);
            if (room(2 + at.size() + 1 + std::to_string(size).size() + 1)) forms.compressed = size;
        }
        for (const Directory& earlierRelease : bases) {
            if (earlierRelease.kind(entry.path) != Kind::Regular) continue;
            File base = update::detail::openListed(earlierRelease, entry.path);
            const update::detail::Hashed hashed =
                update::detail::hashThrough(base, nullptr, update::maxFileBytes, "file_limit");
            // The same bytes are linked by the bootstrap, never patched.
            if (hashed.sha256 == entry.sha256) break;
            if (std::any_of(forms.patches.begin(), forms.patches.end(),
                            [&](const auto& p) { return p.base == hashed.sha256; }))
                continue;
            base = update::detail::openListed(earlierRelease, entry.path);
            const platform::Mapping baseBytes = platform::Mapping::read(base);
            const std::string patchName = fetch::formName(entry.sha256, hashed.sha256);
            const bool patchHeld = patches.kind(patchName) == Kind::Regular;
            const std::string patch =
                patchHeld ? std::string()
                          : smallest(source, baseBytes.bytes(), options.level, thorough);
            const std::uint64_t best = forms.compressed ? forms.compressed : entry.size;
            if (!patchHeld && !saves(patch.size(), best)) continue;
            if (!patchHeld) check(patches, patch, entry, &base);
            const std::uint64_t size = place(patches, patchName, patch);
            if (room(2 + at.size() + 1 + 64 + 1 + std::to_string(hashed.size).size() + 1 +
                     std::to_string(size).size() + 1))
                forms.patches.push_back({hashed.sha256, hashed.size, size});
        }
        if (forms.compressed || !forms.patches.empty())
            hints.files.emplace(index, std::move(forms));
    }
    placeFile(hintsFolder, manifest.digest(), fetch::hintsText(hints), platform::Existing::Refuse);
}

}  // namespace kelvaris::tool::publisher
