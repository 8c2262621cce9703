#include "tool_common.hpp"

#include "compiled_policy.hpp"

#include <platform/platform.hpp>

#include <array>
#include <chrono>
#include <fstream>
#include <iostream>
#include <limits>

namespace kelvaris::tool {

namespace fs = std::filesystem;

void require(bool condition, const char* code) {
    if (!condition) throw update::Error(code);
}

update::Policy releasePolicy() {
    update::Policy policy;
    policy.product = std::string(compiledProduct);
    policy.channel = std::string(compiledChannel);
    policy.launcherFeature = std::string(compiledLauncherFeature);
    // Every occurrence of the default entrypoint is replaced in place, so the
    // list keeps its order and length.
    bool replaced = false;
    for (std::string& path : policy.exactPaths) {
        if (path == policy.entrypoint) {
            path = std::string(compiledEntrypoint);
            replaced = true;
        }
    }
    require(replaced, "compiled_entrypoint");
    policy.entrypoint = std::string(compiledEntrypoint);
    policy.pathPrefixes.emplace_back("bin/");
    return policy;
}

std::string read(const fs::path& path, std::size_t limit) {
    const fs::path local = native(path);
    // A directory opens as a stream on this platform and fails only at the
    // first read; it is refused as unopenable, as a file that is not there.
    require(update::platform::probe(local).kind != update::platform::Kind::Directory,
            "input_open");
    std::ifstream in(local, std::ios::binary);
    require(in.is_open(), "input_open");
    std::string bytes;
    std::array<char, 4096> buffer;
    while (in.good()) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto count = static_cast<std::size_t>(in.gcount());
        require(count <= limit - bytes.size(), "input_limit");
        bytes.append(buffer.data(), count);
    }
    require(in.eof() && !in.bad(), "input_read");
    return bytes;
}

std::vector<std::uint8_t> signature(const fs::path& path) {
    const std::string bytes = read(path, 64);
    require(bytes.size() == 64, "signature_length");
    return {bytes.begin(), bytes.end()};
}

std::uint64_t number(std::string_view text) {
    require(!text.empty() && text.size() <= 20, "number");
    require(text.size() == 1 || text.front() != '0', "number");
    constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    for (char c : text) {
        require(c >= '0' && c <= '9', "number");
        const auto digit = static_cast<std::uint64_t>(c - '0');
        require(value <= (largest - digit) / 10, "number");
        value = value * 10 + digit;
    }
    return value;
}

fs::path native(fs::path path) {
    return update::platform::nativePath(path);
}

std::uint64_t now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    require(seconds > 0, "clock");
    return static_cast<std::uint64_t>(seconds);
}

void receipt(const update::Result& result) {
    std::cout << "OK release=" << result.release << " manifest=" << result.manifestDigest
              << '\n'
              << std::flush;
}

}  // namespace kelvaris::tool
