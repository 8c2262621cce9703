// Compressed forms and patches: their names, the hint file, and the decoder
// that turns one into its result under the limits of an untrusted input.
#define ZSTD_STATIC_LINKING_ONLY  // the decoder's stable output buffer
#include "fetch/forms.hpp"
#include "verification/crypto.hpp"
#include "verification/text.hpp"

#include <zstd.h>

#include <algorithm>

namespace kelvaris::update::fetch {
namespace {

constexpr std::string_view hintsMagic = "KELVARIS-HINTS-V1";

// Input is fed in slices this small, so that one call cannot produce more
// than a few MiB however well the form compresses (a block of 128 KiB costs
// a few bytes when it is all one match).
constexpr std::size_t sliceBytes = 1024;
// The mappings' pages are given up whenever this much more was written.
constexpr std::uint64_t releaseEvery = 4 << 20;

struct DContextFree {
    void operator()(ZSTD_DCtx* context) const noexcept { ZSTD_freeDCtx(context); }
};

// The tab-separated fields of a line.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    for (std::size_t tab; (tab = line.find('\t')) != std::string_view::npos;) {
        out.push_back(line.substr(0, tab));
        line.remove_prefix(tab + 1);
    }
    out.push_back(line);
    return out;
}

std::string sizeText(std::uint64_t size) { return std::to_string(size); }

}  // namespace

std::string formName(std::string_view sha256, std::string_view baseSha256) {
    std::string name;
    if (!baseSha256.empty()) name.append(baseSha256).append("-");
    return name.append(sha256).append(formSuffix);
}

std::string hintsText(const Hints& hints) {
    std::string out(hintsMagic);
    out += "\n";
    if (hints.byHash) out += "by-hash\n";
    for (const auto& [index, forms] : hints.files) {
        const std::string at = std::to_string(index);
        if (forms.compressed)
            out.append("z\t").append(at).append("\t").append(sizeText(forms.compressed)) += "\n";
        for (const Hints::Patch& patch : forms.patches)
            out.append("p\t")
                .append(at)
                .append("\t")
                .append(patch.base)
                .append("\t")
                .append(sizeText(patch.baseSize))
                .append("\t")
                .append(sizeText(patch.size)) += "\n";
    }
    return out + "end\n";
}

Hints parseHints(std::string_view text) {
    Hints hints;
    try {
        detail::portableText(text);
        detail::Lines lines{text};
        require(lines.next() == hintsMagic, "form_invalid");
        std::string_view line = lines.next();
        if (line == "by-hash") {
            hints.byHash = true;
            line = lines.next();
        }
        for (; line != "end"; line = lines.next()) {
            const std::vector<std::string_view> f = fields(line);
            require(f.size() >= 3, "form_invalid");
            const std::uint64_t index = detail::number(f[1]);
            require(index < maxFiles, "form_invalid");
            Hints::Forms& forms = hints.files[static_cast<std::size_t>(index)];
            if (f.size() == 3 && f[0] == "z") {
                forms.compressed = detail::number(f[2]);
                require(forms.compressed > 0, "form_invalid");
            } else if (f.size() == 5 && f[0] == "p") {
                require(detail::isHash(f[2]), "form_invalid");
                forms.patches.push_back(
                    {std::string(f[2]), detail::number(f[3]), detail::number(f[4])});
            } else {
                fail("form_invalid");
            }
        }
        require(lines.at == text.size(), "form_invalid");
    } catch (const Error&) {
        return {};
    }
    return hints;
}

struct FormDecoder::State {
    std::unique_ptr<ZSTD_DCtx, DContextFree> context{ZSTD_createDCtx()};
    platform::Mapping base;
    platform::Mapping out;
    std::uint64_t size = 0;
    ZSTD_outBuffer buffer{};
    detail::Sha256 digest;
    // The frame's header, gathered until it can be judged.
    std::vector<std::uint8_t> header;
    bool judged = false;
    bool ended = false;
    std::uint64_t released = 0;
};

FormDecoder::FormDecoder(platform::File& output, std::uint64_t size, const platform::File* base)
    : state_(std::make_unique<State>()) {
    State& s = *state_;
    require(s.context != nullptr, "form_invalid");
    s.size = size;
    s.out = platform::Mapping::write(output, size);
    s.buffer = {s.out.bytes().data(), s.out.bytes().size(), 0};
    // The whole result is the decoder's history: it needs no window buffer,
    // and the window limit only refuses what no publisher makes.
    require(!ZSTD_isError(ZSTD_DCtx_setParameter(s.context.get(), ZSTD_d_windowLogMax,
                                                static_cast<int>(maxWindowLog))) &&
                !ZSTD_isError(ZSTD_DCtx_setParameter(s.context.get(), ZSTD_d_stableOutBuffer, 1)),
            "form_invalid");
    if (base) {
        s.base = platform::Mapping::read(*base);
        const std::span<std::uint8_t> prefix = s.base.bytes();
        require(!ZSTD_isError(ZSTD_DCtx_refPrefix(s.context.get(), prefix.data(), prefix.size())),
                "form_invalid");
    }
}

FormDecoder::~FormDecoder() = default;

void FormDecoder::feed(std::span<const std::uint8_t> bytes) {
    State& s = *state_;
    if (!s.judged) {
        // The header is judged before the decoder sees a byte of it: one
        // frame, no dictionary, exactly the listed size, a window within the
        // limit.
        const std::size_t take =
            std::min<std::size_t>(bytes.size(), ZSTD_FRAMEHEADERSIZE_MAX - s.header.size());
        s.header.insert(s.header.end(), bytes.begin(), bytes.begin() + take);
        bytes = bytes.subspan(take);
        ZSTD_frameHeader frame{};
        const std::size_t needed = ZSTD_getFrameHeader(&frame, s.header.data(), s.header.size());
        require(!ZSTD_isError(needed), "form_invalid");
        if (needed > 0) {
            require(bytes.empty(), "form_invalid");
            return;
        }
        require(frame.frameType == ZSTD_frame && frame.dictID == 0 &&
                    frame.frameContentSize == s.size &&
                    frame.windowSize <= (std::uint64_t{1} << maxWindowLog),
                "form_invalid");
        s.judged = true;
        const std::vector<std::uint8_t> header = std::move(s.header);
        decode(header);
    }
    decode(bytes);
}

void FormDecoder::decode(std::span<const std::uint8_t> bytes) {
    State& s = *state_;
    while (!bytes.empty()) {
        require(!s.ended, "form_invalid");  // bytes after the frame
        require(s.context != nullptr, "form_invalid");  // given up after a fault
        const std::span<const std::uint8_t> slice = bytes.first(std::min(bytes.size(), sliceBytes));
        ZSTD_inBuffer in{slice.data(), slice.size(), 0};
        // The decoder reads the base and the result and writes the result,
        // all mapped: a page of either that is gone (the file cut short by
        // another process, a read error of the device) fails the form with
        // "file_map", and the decoder, stopped mid-step, is thrown away.
        std::size_t left = 0;
        bool hashed = false;
        auto step = [&]() noexcept {
            const std::size_t before = s.buffer.pos;
            left = ZSTD_decompressStream(s.context.get(), &s.buffer, &in);
            // Hashed as written, also when the call then fails: nothing of it
            // is ever used unless the whole result hashes right.
            hashed = s.digest.update(s.out.bytes().subspan(before, s.buffer.pos - before));
        };
        try {
            platform::Mapping::guard(step);
        } catch (const Error&) {
            s.context.reset();
            throw;
        }
        require(hashed, "crypto_digest");
        require(!ZSTD_isError(left), "form_invalid");
        if (left == 0) s.ended = true;
        // Input left over is bytes after the frame, or bytes that would
        // write past the listed size.
        require(in.pos == in.size, "form_invalid");
        bytes = bytes.subspan(slice.size());
        if (s.buffer.pos - s.released >= releaseEvery) {
            s.released = s.buffer.pos;
            s.out.release();
            s.base.release();
        }
    }
}

std::string FormDecoder::finish() {
    State& s = *state_;
    require(s.ended && s.buffer.pos == s.size, "form_invalid");
    s.out = platform::Mapping();
    s.base = platform::Mapping();
    return s.digest.finish();
}

}  // namespace kelvaris::update::fetch
