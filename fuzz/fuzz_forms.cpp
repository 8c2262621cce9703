// libFuzzer target for the decoding of compressed forms and patches: the
// bytes a release server sends for a form, against a fixed base, into a
// result of the size the input names. Whatever the input, the decoder ends
// with the result's digest or "form_invalid", never writes past the listed
// size and never takes more memory than the size of its input allows.
//
// Input: one byte (bit 0: a patch against the base), two bytes of the
// listed size (little-endian, at most 65535), then the form, fed in pieces
// whose sizes come from the form's own bytes.
#include "fetch/forms.hpp"

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

using namespace kelvaris::update;

// The base every patch applies to: 200 numbered lines, as the seeds' base
// (fuzz/corpus-forms) was made.
std::string baseText() {
    std::string text;
    for (int i = 0; i < 200; ++i) text += "kelvaris fuzz base line " + std::to_string(i) + "\n";
    return text;
}

struct Files {
    std::filesystem::path dir;
    platform::File base;
    platform::File output;

    Files() {
        char pattern[] = "/tmp/kelvaris-fuzz-forms-XXXXXX";
        if (!::mkdtemp(pattern)) std::abort();
        dir = pattern;
        {
            platform::File written(dir / "base", platform::File::Mode::New);
            written.write(baseText());
        }
        base = platform::File(dir / "base", platform::File::Mode::Read);
        output = platform::File(dir / "output", platform::File::Mode::New);
        // Nothing stays behind: the names go now, the handles stay open.
        std::filesystem::remove_all(dir);
    }
};

Files& files() {
    static Files instance;
    return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    Files& fixed = files();
    const bool patch = (data[0] & 1) != 0;
    const std::uint64_t listed = data[1] | (std::uint64_t{data[2]} << 8);
    std::span<const std::uint8_t> form(data + 3, size - 3);
    try {
        fetch::FormDecoder decoder(fixed.output, listed, patch ? &fixed.base : nullptr);
        for (std::size_t at = 0; !form.empty(); ++at) {
            const std::size_t piece = std::min<std::size_t>(form.size(), 1 + form[0] % 97);
            decoder.feed(form.first(piece));
            form = form.subspan(piece);
        }
        if (decoder.finish().size() != 64) std::abort();
        if (fixed.output.size() != listed) std::abort();
    } catch (const Error& error) {
        if (std::string_view(error.what()) != "form_invalid") std::abort();
    }
    return 0;
}
