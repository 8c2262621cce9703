#include "tool_common.hpp"

#include "compiled_policy.hpp"

#include <base/shared.hpp>
#include <verification/paths.hpp>
#include <verification/text.hpp>
#include <platform/platform.hpp>

#include <algorithm>
#include <array>
#include <optional>
#include <iostream>

namespace kelvaris::tool {

namespace fs = std::filesystem;

void require(bool condition, update::detail::Code code) {
    if (!condition) update::detail::fail(code);
}

update::Policy releasePolicy() {
    update::Policy policy;
    policy.product = std::string(compiledProduct);
    policy.channel = std::string(compiledChannel);
    policy.launcherFeature = std::string(compiledLauncherFeature);
    policy.launcherVersion = compiledLauncherVersion;
    policy.entrypoint = std::string(compiledEntrypoint);
    policy.exactPaths.assign(compiledExactPaths.begin(), compiledExactPaths.end());
    policy.pathPrefixes.assign(compiledPathPrefixes.begin(), compiledPathPrefixes.end());
    // Configuring refuses an entrypoint the paths do not allow; a release
    // could never hold one.
    require(update::detail::allowed(policy, policy.entrypoint), "compiled_entrypoint");
    return policy;
}

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

update::Policy compiledPolicy() {
    update::Policy result = releasePolicy();
    result.minimumRelease = number(compiledMinimumRelease);
    const std::string_view hex = compiledPublicKeyHex;
    require(hex.size() == 64, "compiled_key");
    update::PublicKey key;
    key.id = std::string(compiledKeyId);
    for (std::size_t i = 0; i < key.bytes.size(); ++i) {
        const int high = hexValue(hex[2 * i]);
        const int low = hexValue(hex[2 * i + 1]);
        require(high >= 0 && low >= 0, "compiled_key");
        key.bytes[i] = static_cast<std::uint8_t>(16 * high + low);
    }
    result.keys.push_back(std::move(key));
    // A build with a trust root follows the server's chain from it; one
    // without trusts its compiled key alone and asks for no root, as every
    // bootstrap built before trust roots existed does.
    if (!compiledTrustRoot.empty()) {
        result.trustRoots = update::Policy::TrustRoots::Followed;
        result.trustRoot = std::string(compiledTrustRoot);
    }
    result.maxRootBytes = compiledMaxRootBytes;
    return result;
}

std::string read(const fs::path& path, std::size_t limit) {
    const fs::path local = native(path);
    // Only a regular file opens, and a FIFO or a device never blocks the open:
    // everything else, a directory or a link to one included, is unopenable.
    std::optional<update::platform::File> in;
    try {
        in.emplace(update::platform::File::input(local));
    } catch (const update::Error&) {
        require(false, "input_open");
    }
    std::string bytes;
    // Room for the whole file, never beyond the limit, so that a large
    // manifest is not copied as it grows; only a hint: what is read decides.
    try {
        bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(in->size(), limit)));
    } catch (const update::Error&) {
    }
    std::array<std::uint8_t, 4096> buffer;
    for (;;) {
        std::size_t count = 0;
        try {
            count = in->read(buffer.data(), buffer.size());
        } catch (const update::Error&) {
            require(false, "input_read");
        }
        if (count == 0) return bytes;
        require(count <= limit - bytes.size(), "input_limit");
        bytes.append(reinterpret_cast<const char*>(buffer.data()), count);
    }
}

std::vector<std::uint8_t> signature(const fs::path& path) {
    const std::string bytes = read(path, 64);
    require(bytes.size() == 64, "signature_length");
    return {bytes.begin(), bytes.end()};
}

std::uint64_t number(std::string_view text) { return update::detail::number(text, "number"); }

fs::path native(fs::path path) {
    return update::platform::nativePath(path);
}

std::uint64_t now() { return update::detail::wallClock("clock"); }

void receipt(const update::Result& result) {
    std::cout << "OK release=" << result.release << " manifest=" << result.manifestDigest;
    // Only a fetch from a mirror other than the first names it.
    if (!result.mirror.empty()) std::cout << " mirror=" << result.mirror;
    std::cout << '\n' << std::flush;
}

}  // namespace kelvaris::tool
