// Files that travel as compressed forms or as patches against files the
// store holds: the route chosen is proved by the server's request log; every
// form that lies, fails or does not decode gives way to the next route, with
// nothing of it kept; a patch interrupted by a cancellation continues with a
// range in the next run.
#include "fetch/receiving.hpp"
#include "fetch/forms.hpp"
#include "fetch/served_release.hpp"
#include "fetch/release_support.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <zstd.h>

#include <random>
#include <map>

namespace kelvaris::testing {
namespace {

using update::Result;

// Random bytes, the same for the same seed.
std::string noise(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(generator() & 0xff);
    return out;
}

// One zstd frame of data, with base as its prefix when given (a patch), at
// the given level (the publisher's, or a quicker one for many frames).
std::string frame(const std::string& data, const std::string& base = "", int level = 19) {
    ZSTD_CCtx* context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 1);
    if (!base.empty()) {
        ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, 20);
        ZSTD_CCtx_refPrefix(context, base.data(), base.size());
    }
    std::string out(ZSTD_compressBound(data.size()), '\0');
    const std::size_t size =
        ZSTD_compress2(context, out.data(), out.size(), data.data(), data.size());
    ZSTD_freeCCtx(context);
    EXPECT_FALSE(ZSTD_isError(size));
    out.resize(size);
    return out;
}

// A frame made by hand: a 4-byte content size, the window descriptor byte
// given, then the blocks given (each a 3-byte header and its bytes).
std::string handFrame(std::uint32_t contentSize, std::uint8_t window, const std::string& blocks) {
    std::string out = "\x28\xb5\x2f\xfd";
    out += '\x80';  // 4-byte content size, windowed, no checksum, no dictionary
    out += static_cast<char>(window);
    for (int i = 0; i < 4; ++i) out += static_cast<char>((contentSize >> (8 * i)) & 0xff);
    return out + blocks;
}
std::string blockHeader(bool last, unsigned type, std::uint32_t size) {
    const std::uint32_t value = (last ? 1u : 0u) | (type << 1) | (size << 3);
    return {static_cast<char>(value & 0xff), static_cast<char>((value >> 8) & 0xff),
            static_cast<char>((value >> 16) & 0xff)};
}

class FormsTest : public ServedStore {
protected:
    // The requests for files since the last call: "raw PATH", "compressed",
    // "patch", each with its Range header when it had one.
    std::vector<std::string> fileRequests() {
        std::vector<std::string> seen;
        const std::vector<Request> log = server.log();
        for (std::size_t i = seen_; i < log.size(); ++i) {
            const std::string& path = log[i].path;
            std::string kind;
            if (path.starts_with("/rel/releases/"))
                kind = "raw " + path.substr(path.rfind('/') + 1);
            else if (path.starts_with("/rel/compressed/"))
                kind = "compressed";
            else if (path.starts_with("/rel/patches/"))
                kind = "patch";
            else
                continue;
            seen.push_back(log[i].range.empty() ? kind : kind + " " + log[i].range);
        }
        seen_ = log.size();
        return seen;
    }
    std::string patchUrl(const std::string& base, const std::string& result) const {
        return "/rel/patches/" + update::fetch::formName(sha256Hex(result), sha256Hex(base));
    }
    std::string compressedUrl(const std::string& result) const {
        return "/rel/compressed/" + update::fetch::formName(sha256Hex(result));
    }
    // Fetches release 2 (second) over what the store holds, which asks the
    // server for exactly `requests` (in any order) and leaves release 2 whole
    // and nothing else behind.
    void fetchesTwo(const PublishedRelease& second, const std::vector<std::string>& requests);
    // What a store root holds besides its releases, state and lock.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(root)) {
            const std::string name = entry.path().filename().string();
            if (name != "releases" && name != "state-v1" && name != "updater.lock")
                names.push_back(name);
        }
        return names;
    }

private:
    std::size_t seen_ = 0;
};

// Release 1 holds a packed file (pieces of 1000 bytes from 40 patterns:
// it compresses); release 2 changes 4 KiB in its middle and adds a text
// file.
const std::string packedOne = [] {
    std::string out;
    for (unsigned i = 0; i < 200; ++i) out += noise(1000, 100 + i % 40);
    return out;
}();
const std::string packedTwo = [] {
    std::string changed = packedOne;
    changed.replace(100000, 4096, noise(4096, 2));
    return changed;
}();
const std::string text = [] {
    std::string out;
    for (int i = 0; i < 2000; ++i) out += "line " + std::to_string(i % 50) + " of the notes\n";
    return out;
}();
void FormsTest::fetchesTwo(const PublishedRelease& second,
                           const std::vector<std::string>& requests) {
    fileRequests();
    EXPECT_EQ(fetch().release, 2u);
    std::vector<std::string> asked = fileRequests();
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, requests);
    EXPECT_EQ(readFile(releaseDirectory(second) / "data/packed.bin"), packedTwo);
    EXPECT_EQ(readFile(releaseDirectory(second) / "data/notes.txt"), text);
    EXPECT_TRUE(leftovers().empty());
}


Files one() { return {{"pellgard_gl_x64.exe", "client 1\n"}, {"data/packed.bin", packedOne}}; }
Files two() {
    return {{"pellgard_gl_x64.exe", "client 1\n"},
            {"data/packed.bin", packedTwo},
            {"data/notes.txt", text}};
}

// A file's place in a release's manifest, which lists them in this order.
std::size_t indexOf(const Files& files, const std::string& path) {
    const auto found = std::find_if(files.begin(), files.end(),
                                    [&](const auto& file) { return file.first == path; });
    return static_cast<std::size_t>(found - files.begin());
}

// The hint file of release 2 as the publisher writes it: a patch and a
// compressed form of the packed file (the patch the smaller), a compressed
// form of the text.
update::fetch::Hints hintsOfTwo(std::uint64_t patchSize, std::uint64_t packedSize,
                                std::uint64_t textSize) {
    update::fetch::Hints hints;
    update::fetch::Hints::Forms& packed = hints.files[indexOf(two(), "data/packed.bin")];
    packed.compressed = packedSize;
    packed.patches.push_back({sha256Hex(packedOne), packedOne.size(), patchSize});
    hints.files[indexOf(two(), "data/notes.txt")].compressed = textSize;
    return hints;
}

// The cheapest route each file has: a patch where the store holds its base,
// a compressed form otherwise, the raw file without hints.
TEST_F(FormsTest, CheapestCheckedRouteIsTaken) {
    const PublishedRelease first = makeRelease(key, 1, one());
    const PublishedRelease second = makeRelease(key, 2, two());
    const std::string patch = frame(packedTwo, packedOne);
    const std::string compressedText = frame(text);
    ASSERT_LT(patch.size(), 8000u);
    const std::string hintText = update::fetch::hintsText(
        hintsOfTwo(patch.size(), packedTwo.size(), compressedText.size()));
    struct Case {
        const char* name;
        std::optional<std::string> hints;  // the hint file; none: 404
        bool firstInstalled;               // the store holds the patch's base
        std::vector<std::string> requests;
    };
    const Case cases[] = {
        {"patch and compressed", hintText, true, {"compressed", "patch"}},
        {"no base held: compressed and raw", hintText, false,
         {"compressed", "raw packed.bin", "raw pellgard_gl_x64.exe"}},
        {"no hint file: raw", std::nullopt, true, {"raw notes.txt", "raw packed.bin"}},
        {"a hint file of another shape: raw", hintText.substr(0, hintText.size() - 4), true,
         {"raw notes.txt", "raw packed.bin"}},
        {"a hint naming files the manifest lacks: raw",
         "KELVARIS-HINTS-V1\nz\t7\t10\nend\n", true, {"raw notes.txt", "raw packed.bin"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        removeAll(root);
        if (c.firstInstalled) installDirectly(root, policy, first, dir.path());
        serveRelease(server, second);
        if (c.hints) {
            server.route(hintsUrl(second), ok(*c.hints));
            server.route(patchUrl(packedOne, packedTwo), ok(patch));
            server.route(compressedUrl(text), ok(compressedText));
        }
        fetchesTwo(second, c.requests);
    }
}

// Every form that is not what it should be gives way: the next route is
// asked, the raw file last, and nothing of the form is kept.
TEST_F(FormsTest, FormsThatFailGiveWay) {
    const PublishedRelease first = makeRelease(key, 1, one());
    const PublishedRelease second = makeRelease(key, 2, two());
    const std::string patch = frame(packedTwo, packedOne);
    const std::string compressed = frame(packedTwo);
    const std::string compressedText = frame(text);
    // A frame that declares the text's size and expands far past it (RLE
    // blocks of 128 KiB from 4 bytes each).
    std::string bombBlocks;
    for (int i = 0; i < 64; ++i) bombBlocks += blockHeader(i == 63, 1, 131072) + "x";
    const std::string bomb =
        handFrame(static_cast<std::uint32_t>(text.size()), 10 << 3, bombBlocks);
    struct Case {
        const char* name;
        std::optional<std::string> patchBody;       // none: 404
        std::optional<std::string> compressedBody;  // none: 404
        std::optional<std::string> textBody;        // the text's compressed form; none: 404
        std::uint64_t hintedPatch;                  // 0: the real size
        std::function<void()> spoil;                // changes the store before the fetch
        std::vector<std::string> requests;
        // Runs when the patch is asked for: its base and its result are mapped
        // by then, and not a byte of it is decoded.
        std::function<void()> whilePatchAsked = {};
    };
    const fs::path base = releaseDirectory(first) / "data/packed.bin";
    const fs::path result = root / (".fetch-" + second.digest) / "files/data/packed.bin";
    const auto cutShort = [](const fs::path& path) {
        fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
        fs::resize_file(path, 0);
    };
    const Case cases[] = {
        // the patch's faults, then the compressed form's
        {"corrupt patch", std::string(patch.size(), 'z'), compressed, compressedText, 0, {},
         {"compressed", "compressed", "patch"}},
        {"patch missing", std::nullopt, compressed, compressedText, 0, {},
         {"compressed", "compressed", "patch"}},
        {"hint says the patch is shorter", patch, compressed, compressedText, patch.size() - 10,
         {}, {"compressed", "compressed", "patch"}},
        {"hint says the patch is longer", patch, compressed, compressedText, patch.size() + 10,
         {}, {"compressed", "compressed", "patch"}},
        {"base damaged", patch, compressed, compressedText, 0,
         [&] {
             fs::permissions(base, fs::perms::owner_write, fs::perm_options::add);
             std::string bytes = readFile(base);
             bytes[5] ^= 1;
             writeFile(base, bytes);
         },
         {"compressed", "compressed"}},  // the base is proven first: no patch is asked
        {"base gone", patch, compressed, compressedText, 0,
         [&] {
             // Writable folder (POSIX) and file (Windows' read-only attribute).
             fs::permissions(base.parent_path(), fs::perms::owner_write, fs::perm_options::add);
             fs::permissions(base, fs::perms::owner_write, fs::perm_options::add);
             fs::remove(base);
         },
         {"compressed", "compressed"}},  // the patch is passed over unasked
#ifndef _WIN32
        // Another process cuts a mapped file short (Windows refuses that while
        // it is mapped; its in-page error is the platform tests' own).
        {"base cut short while mapped", patch, compressed, compressedText, 0, {},
         {"compressed", "compressed", "patch"}, [&] { cutShort(base); }},
        {"result cut short while mapped", patch, compressed, compressedText, 0, {},
         {"compressed", "compressed", "patch"}, [&] { cutShort(result); }},
#endif
        {"patch and compressed form bad: raw", patch.substr(1), std::string(compressed.size(), 'z'),
         compressedText, 0, {}, {"compressed", "compressed", "patch", "raw packed.bin"}},
        // hostile frames for the text, whose only other route is raw (the
        // decoder's own refusals are in DecoderRefusesHostileFrames)
        {"bomb past the listed size", patch, compressed, bomb, 0, {},
         {"compressed", "patch", "raw notes.txt"}},
        {"bytes after the frame", patch, compressed, compressedText + "x", 0, {},
         {"compressed", "patch", "raw notes.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        removeAll(root);
        installDirectly(root, policy, first, dir.path());
        if (c.spoil) c.spoil();
        serveRelease(server, second);
        const auto body = [](const std::optional<std::string>& bytes) {
            return bytes ? ok(*bytes) : replyWith("404 Not Found", "");
        };
        update::fetch::Hints hints =
            hintsOfTwo(c.hintedPatch ? c.hintedPatch : patch.size(), compressed.size(),
                       c.textBody ? c.textBody->size() : 100);
        server.route(hintsUrl(second), ok(update::fetch::hintsText(hints)));
        server.route(patchUrl(packedOne, packedTwo), body(c.patchBody));
        if (c.whilePatchAsked)
            server.handle(patchUrl(packedOne, packedTwo), [&](const Request&) {
                c.whilePatchAsked();
                return ok(*c.patchBody);
            });
        server.route(compressedUrl(packedTwo), body(c.compressedBody));
        server.route(compressedUrl(text), body(c.textBody));
        fetchesTwo(second, c.requests);
    }
}

// The decoder refuses every frame it must not run, at the first bytes that
// show it, and never writes past the listed size.
TEST_F(FormsTest, DecoderRefusesHostileFrames) {
    const std::uint32_t size = static_cast<std::uint32_t>(text.size());
    std::string bombBlocks;
    for (int i = 0; i < 64; ++i) bombBlocks += blockHeader(i == 63, 1, 131072) + "x";
    const std::string good = frame(text);
    struct Case {
        const char* name;
        std::string form;
        bool decodes;
    };
    const Case cases[] = {
        {"a frame of the text", good, true},
        {"a frame made by hand", handFrame(size, 10 << 3, blockHeader(true, 0, size) + text), true},
        {"a window of 2 GiB", handFrame(size, 21 << 3, blockHeader(true, 0, size) + text), false},
        {"a bomb past the listed size", handFrame(size, 10 << 3, bombBlocks), false},
        {"a bomb of no declared size", std::string("\x28\xb5\x2f\xfd\x00\x50", 6) + bombBlocks,
         false},
        {"another size declared", handFrame(size - 1, 10 << 3, blockHeader(true, 0, size - 1) +
                                                                  text.substr(1)),
         false},
        {"a skippable frame", std::string("\x50\x2a\x4d\x18\x00\x00\x00\x00", 8) + good, false},
        {"bytes after the frame", good + good, false},
        {"cut short", good.substr(0, good.size() - 1), false},
        {"not zstd", text, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path target = dir / "decoded";
        fs::remove(target);
        bool decoded = false;
        try {
            update::platform::File output(target, update::platform::File::Mode::New);
            update::fetch::FormDecoder decoder(output, size, nullptr);
            // in pieces of 7 bytes, as a slow link brings them
            for (std::size_t at = 0; at < c.form.size(); at += 7) {
                const std::string piece = c.form.substr(at, 7);
                decoder.feed(std::span(reinterpret_cast<const std::uint8_t*>(piece.data()),
                                       piece.size()));
            }
            decoded = decoder.finish() == sha256Hex(text);
        } catch (const update::Error& error) {
            EXPECT_STREQ(error.what(), "form_invalid");
        }
        EXPECT_EQ(decoded, c.decodes);
        EXPECT_EQ(fs::file_size(target), text.size());
    }
}

// A fetch whose every route of a file fails ends as the raw file's failure
// would, and keeps no form's part and no form's result: only what the raw
// file left.
TEST_F(FormsTest, NothingOfAFailedFormIsKept) {
    const PublishedRelease first = makeRelease(key, 1, one());
    const PublishedRelease second = makeRelease(key, 2, two());
    installDirectly(root, policy, first, dir.path());
    serveRelease(server, second);
    const std::string patch = frame(packedTwo, packedOne);
    server.route(hintsUrl(second),
                 ok(update::fetch::hintsText(hintsOfTwo(patch.size(), 1000, 100))));
    server.route(patchUrl(packedOne, packedTwo), ok(patch.substr(0, patch.size() - 1) + "!"));
    server.route(fileUrl(second, "data/packed.bin"), replyWith("404 Not Found", ""));
    EXPECT_CODE(fetch(), "http_status");
    EXPECT_TRUE(onlyResumableArea(root, second));
    for (const fs::path& area : fetchStages(root)) {
        const fs::path raw = area / "files/data/packed.bin";
        EXPECT_TRUE(!fs::exists(raw) || fs::file_size(raw) == 0);
        EXPECT_TRUE(!fs::exists(area / "forms") || fs::is_empty(area / "forms"));
    }
}

// A patch cut off by a cancellation keeps its bytes in the download area;
// the next fetch decodes them again and asks for the rest with a range.
TEST_F(FormsTest, InterruptedPatchContinuesWithARange) {
    const std::string baseBytes = noise(300000, 3);
    std::string changed = baseBytes;
    changed.replace(50000, 60000, noise(60000, 4));  // a patch of about 60 KB
    const PublishedRelease first = makeRelease(key, 1, {{"pellgard_gl_x64.exe", "c\n"},
                                                         {"data/packed.bin", baseBytes}});
    const PublishedRelease second = makeRelease(key, 2, {{"pellgard_gl_x64.exe", "c\n"},
                                                          {"data/packed.bin", changed}});
    installDirectly(root, policy, first, dir.path());
    serveRelease(server, second);
    const std::string patch = frame(changed, baseBytes);
    update::fetch::Hints hints;
    hints.files[1].patches.push_back(
        {sha256Hex(baseBytes), baseBytes.size(), patch.size()});
    server.route(hintsUrl(second), ok(update::fetch::hintsText(hints)));
    const std::size_t half = patch.size() / 2;
    server.handle(patchUrl(baseBytes, changed), [&](const Request& request) {
        const std::size_t from = rangeStart(request.range);
        if (from > 0) return partial(patch, from);
        Reply reply = kept(ok(patch));
        reply.sendBytes = half;
        reply.end = Reply::End::Hold;
        return reply;
    });
    update::FetchControls controls;
    std::uint64_t seen = 0;
    controls.onProgress = [&](const update::FetchProgress& p) {
        if (p.phase == update::FetchPhase::Downloading) seen = std::max(seen, p.receivedBytes);
    };
    controls.isCancelled = [&] { return seen >= half; };
    fileRequests();
    EXPECT_CODE(fetch(controls), "update_cancelled");
    const fs::path area = root / (".fetch-" + second.digest);
    EXPECT_FALSE(fs::exists(area / "files/data/packed.bin")) << "a form's result is never kept";
    EXPECT_EQ(fs::file_size(area / "forms" /
                            update::fetch::formName(sha256Hex(changed), sha256Hex(baseBytes))),
              half);
    EXPECT_EQ(fetch().release, 2u);
    EXPECT_EQ(fileRequests(),
              (std::vector<std::string>{"patch", "patch bytes=" + std::to_string(half) + "-" +
                                                     std::to_string(patch.size() - 1)}));
    EXPECT_EQ(readFile(releaseDirectory(second) / "data/packed.bin"), changed);
    EXPECT_TRUE(leftovers().empty());
}

// A patch that cannot go on as it began takes the next route whole: the
// raw file is asked for, at its own URL and size, and hashed as the raw
// file. One dropped mid-way gives way at once; one whose part an earlier
// run left is started over when the server ignores the range, and when its
// base has vanished meanwhile that start over lands on the raw file.
TEST_F(FormsTest, StartingOverChangesTheWholeRoute) {
    const std::string baseBytes = noise(300000, 3);
    std::string changed = baseBytes;
    changed.replace(50000, 60000, noise(60000, 4));
    const PublishedRelease first = makeRelease(key, 1, {{"pellgard_gl_x64.exe", "c\n"},
                                                         {"data/packed.bin", baseBytes}});
    const PublishedRelease second = makeRelease(key, 2, {{"pellgard_gl_x64.exe", "c\n"},
                                                          {"data/packed.bin", changed}});
    const std::string patch = frame(changed, baseBytes);
    const std::size_t half = patch.size() / 2;
    const std::string rest = "bytes=" + std::to_string(half) + "-" + std::to_string(patch.size() - 1);
    const fs::path base = releaseDirectory(first) / "data/packed.bin";
    struct Case {
        const char* name;
        // How the first answer ends after half the patch: a reset, or held
        // until a cancellation ends that fetch and keeps the part.
        Reply::End cut;
        std::vector<std::string> requests;  // of the fetch that installs
    };
    std::vector<Case> cases = {
        {"dropped mid-way", Reply::End::Reset, {"patch", "raw packed.bin"}},
    };
#ifndef _WIN32  // Windows removes no file that is mapped, as the base is
    cases.push_back({"its part's range ignored as its base vanished", Reply::End::Hold,
                     {"patch " + rest, "raw packed.bin"}});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        removeAll(root);
        installDirectly(root, policy, first, dir.path());
        serveRelease(server, second);
        update::fetch::Hints hints;
        hints.files[1].patches.push_back({sha256Hex(baseBytes), baseBytes.size(), patch.size()});
        server.route(hintsUrl(second), ok(update::fetch::hintsText(hints)));
        server.handle(patchUrl(baseBytes, changed), [&](const Request& request) {
            const std::size_t from = rangeStart(request.range);
            if (from == 0) {
                Reply reply = kept(ok(patch));
                reply.sendBytes = half;
                reply.end = c.cut;
                return reply;
            }
            if (c.cut == Reply::End::Reset) return partial(patch, from);
            fs::permissions(base.parent_path(), fs::perms::owner_write, fs::perm_options::add);
            fs::remove(base);
            return kept(ok(patch));
        });
        if (c.cut == Reply::End::Hold) {
            update::FetchControls controls;
            std::uint64_t seen = 0;
            controls.onProgress = [&](const update::FetchProgress& p) {
                if (p.phase == update::FetchPhase::Downloading) seen = std::max(seen, p.receivedBytes);
            };
            controls.isCancelled = [&] { return seen >= half; };
            EXPECT_CODE(fetch(controls), "update_cancelled");
        }
        fileRequests();
        EXPECT_EQ(fetch().release, 2u);
        EXPECT_EQ(fileRequests(), c.requests);
        EXPECT_EQ(readFile(releaseDirectory(second) / "data/packed.bin"), changed);
        EXPECT_TRUE(leftovers().empty());
    }
}

// A server error for a form costs one request: the file takes its next
// route at once (the raw file last, which alone is tried again), and once
// forms of one kind have failed a few times in a row the fetch asks for no
// more of that kind. So a server whose patches folder answers 503 updates
// as fast as one without patches.
TEST_F(FormsTest, ServerErrorsForFormsCostOneRequestEach) {
    constexpr std::size_t count = 24;
    Files old{{"pellgard_gl_x64.exe", "c\n"}};
    Files next{{"pellgard_gl_x64.exe", "c\n"}};
    for (std::size_t i = 0; i < count; ++i) {
        const std::string path = "data/f" + std::to_string(i) + ".bin";
        old.emplace_back(path, noise(4000, 10 + static_cast<unsigned>(i)));
        next.emplace_back(path, noise(4000, 100 + static_cast<unsigned>(i)));
    }
    const PublishedRelease first = makeRelease(key, 1, old);
    const PublishedRelease second = makeRelease(key, 2, next);
    const std::size_t bound =
        update::fetch::parallelTransfers + update::fetch::formKindFailures - 1;
    ASSERT_LT(bound, count);
    struct Case {
        const char* name;
        bool patches;     // each file has a patch in the hints, answered 503
        bool compressed;  // each file has a compressed form, answered 500
    };
    const Case cases[] = {
        {"503 for every patch", true, false},
        {"500 for every compressed form", false, true},
        {"both failing, a patch before each compressed form", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        removeAll(root);
        installDirectly(root, policy, first, dir.path());
        serveRelease(server, second);
        update::fetch::Hints hints;
        for (std::size_t i = 1; i <= count; ++i) {
            update::fetch::Hints::Forms& forms = hints.files[i];
            if (c.patches)
                forms.patches.push_back({sha256Hex(old[i].second), old[i].second.size(), 100});
            if (c.compressed) forms.compressed = 200;
            server.route(patchUrl(old[i].second, next[i].second),
                         kept(replyWith("503 Service Unavailable", "")));
            server.route(compressedUrl(next[i].second),
                         kept(replyWith("500 Internal Server Error", "")));
        }
        server.route(hintsUrl(second), ok(update::fetch::hintsText(hints)));
        const std::size_t before = server.log().size();
        EXPECT_EQ(fetch().release, 2u);
        std::map<std::string, std::size_t> asked;
        const std::vector<Request> log = server.log();
        for (std::size_t r = before; r < log.size(); ++r) ++asked[log[r].path];
        std::size_t patches = 0;
        std::size_t compressed = 0;
        for (std::size_t i = 1; i <= count; ++i) {
            const std::string& path = next[i].first;
            SCOPED_TRACE(path);
            EXPECT_EQ(asked[fileUrl(second, path)], 1u);
            EXPECT_LE(asked[patchUrl(old[i].second, next[i].second)], 1u);
            EXPECT_LE(asked[compressedUrl(next[i].second)], 1u);
            patches += asked[patchUrl(old[i].second, next[i].second)];
            compressed += asked[compressedUrl(next[i].second)];
            EXPECT_EQ(readFile(releaseDirectory(second) / path), next[i].second);
        }
        // A kind is given up after formKindFailures failures: by then at most
        // that many files but one have started after the first ones in flight.
        EXPECT_GE(patches, c.patches ? update::fetch::formKindFailures : 0u);
        EXPECT_LE(patches, c.patches ? bound : 0u);
        EXPECT_GE(compressed, c.compressed ? update::fetch::formKindFailures : 0u);
        EXPECT_LE(compressed, c.compressed ? bound : 0u);
        EXPECT_TRUE(leftovers().empty());
    }
}

#ifndef _WIN32  // a descriptor limit set in a forked process
// However many cores run it, a fetch of a few hundred files completes with
// few descriptors left to open: a first fetch of raw files, then an update
// whose every changed file travels as a patch, the transfer that holds the
// most (its part, its result and its base). Its transfers and its workers
// are as many as the descriptors left allow, down to one; no file falls back
// to another route for lack of them.
TEST_F(FormsTest, ManyFilesUnderADescriptorLimit) {
    constexpr std::size_t count = 300;
    Files oneFiles{{"pellgard_gl_x64.exe", "client\n"}};
    Files twoFiles = oneFiles;
    update::fetch::Hints hints;
    std::vector<std::pair<std::string, std::string>> patches;  // URL, frame
    for (std::size_t i = 1; i < count; ++i) {
        const std::string path = "data/d" + std::to_string(i % 9) + "/f" + std::to_string(i);
        const std::string before = noise(3000, static_cast<unsigned>(i));
        std::string after = before;
        after.replace(1000, 64, noise(64, static_cast<unsigned>(count + i)));
        const std::string patch = frame(after, before, 3);
        oneFiles.emplace_back(path, before);
        twoFiles.emplace_back(path, after);
        hints.files[i].patches.push_back({sha256Hex(before), before.size(), patch.size()});
        patches.emplace_back(patchUrl(before, after), patch);
    }
    const PublishedRelease first = makeRelease(key, 1, oneFiles);
    const PublishedRelease second = makeRelease(key, 2, twoFiles);
    const std::vector<std::string> everyPatch(count - 1, "patch");

    struct Case {
        const char* name;
        std::size_t headroom;  // descriptors the fetch may open beyond those it holds
    };
    const Case cases[] = {
        {"the least room: one transfer at a time", 20},
        {"some room: a few transfers and workers", 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        removeAll(root);
        serveRelease(server, first);
        std::string failure = underDescriptorLimit(c.headroom, [&] { fetch(); });
        EXPECT_EQ(failure, "") << "the first fetch";
        if (!failure.empty()) continue;

        serveRelease(server, second);
        server.route(hintsUrl(second), ok(update::fetch::hintsText(hints)));
        for (const auto& [url, patch] : patches) server.route(url, ok(patch));
        fileRequests();
        failure = underDescriptorLimit(c.headroom, [&] { fetch(); });
        EXPECT_EQ(failure, "") << "the update";
        if (!failure.empty()) continue;
        EXPECT_EQ(fileRequests(), everyPatch);
        EXPECT_EQ(update::Installer(root, policy).readActive(wallClock()).release, 2u);
        for (const auto& [path, contents] : second.files)
            ASSERT_EQ(readFile(releaseDirectory(second) / path), contents) << path;
        EXPECT_TRUE(leftovers().empty());
    }
}
#endif  // _WIN32

}  // namespace
}  // namespace kelvaris::testing
