// The bootstrap a release carries: its entry beside the payload's, and the
// launcher version its build embeds, which must let it install its own
// release.
#include "publisher.hpp"

#include "compiled_policy.hpp"
#include "store/store.hpp"
#include "tool_common.hpp"

#include <algorithm>
#include <cctype>

namespace kelvaris::tool::publisher {

// Scans the whole file rather than stopping at the first marker, so that a second one can be
// compared with it. Answers nullopt when no complete marker is found.
std::optional<std::uint64_t> launcherVersionOf(std::string_view bytes) {
    std::optional<std::uint64_t> version;
    for (std::size_t at = bytes.find(launcherMarkerPrefix); at != std::string_view::npos;
         at = bytes.find(launcherMarkerPrefix, at + 1)) {
        const std::size_t digits = at + launcherMarkerPrefix.size();
        std::size_t end = digits;
        // Takes at most 21 digits, one more than the largest 64-bit value has. A longer run stops
        // with a digit, not a line feed, at end, and is skipped below.
        while (end < bytes.size() && end - digits <= 20 &&
               std::isdigit(static_cast<unsigned char>(bytes[end])))
            ++end;
        // A marker is the prefix, the digits and a line feed; the prefix
        // alone is text of some other program.
        if (end == digits || end >= bytes.size() || bytes[end] != '\n') continue;
        const std::uint64_t found = number(bytes.substr(digits, end - digits));
        // The same marker may occur several times, but 7 in one place and 8 in another leaves no
        // single version to answer, so it is refused.
        require(!version || *version == found, "launcher_marker");
        version = found;
    }
    return version;
}

void addBootstrap(std::vector<PayloadFile>& files, const fs::path& bootstrap) {
    const std::string path(compiledBootstrapPath);
    if (path.empty())
        throw Refusal(update::Error("path_rejected"), bootstrap.string(),
                      "this build names no bootstrap path (KELVARIS_BOOTSTRAP_PATH)");
    // Compared before the file is opened, so a duplicate costs no hashing. The match is exact,
    // letter case included.
    if (std::any_of(files.begin(), files.end(),
                    [&](const PayloadFile& entry) { return entry.path == path; }))
        throw Refusal(update::Error("duplicate_path"), path,
                      "is in the payload and given with --bootstrap: give it once");
    update::platform::File file = update::platform::File::input(bootstrap);
    const update::detail::Hashed hashed =
        update::detail::hashThrough(file, nullptr, update::maxFileBytes, "file_limit");
    files.push_back({path, hashed.size, hashed.sha256});
    // The new entry was appended at the end; sorting restores the order by path.
    std::sort(files.begin(), files.end(),
              [](const PayloadFile& a, const PayloadFile& b) { return a.path < b.path; });
}

// A release without a bootstrap passes: the check returns quietly when the build names no path or
// the list lacks it.
void checkBootstrap(const Origin& origin, const std::vector<PayloadFile>& files,
                    std::uint64_t minimumLauncher) {
    const std::string path(compiledBootstrapPath);
    if (path.empty() || std::none_of(files.begin(), files.end(), [&](const PayloadFile& entry) {
            return entry.path == path;
        }))
        return;
    // A bootstrap given on its own is read from where it lies; otherwise it is part of the
    // payload, under the same path as its entry.
    const fs::path file = origin.bootstrap.empty() ? origin.files / path : origin.bootstrap;
    std::optional<std::uint64_t> version;
    try {
        version = launcherVersionOf(update::platform::readSmall(file, update::maxFileBytes));
    } catch (const update::Error& error) {
        throw Refusal(error, path, "its launcher version could not be read");
    }
    if (!version)
        throw Refusal(update::Error("launcher_marker"), path,
                      "holds no launcher version: it is not a bootstrap built by this project");
    // Equal is enough: with a minimum of 7, version 7 passes and 6 is refused.
    if (*version < minimumLauncher)
        throw Refusal(update::Error("launcher_version"), path,
                      "its launcher version " + std::to_string(*version) +
                          " is below the release's minimum-launcher " +
                          std::to_string(minimumLauncher) +
                          ": it could not install the release it comes with");
}

}  // namespace kelvaris::tool::publisher
