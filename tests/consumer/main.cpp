// Uses both public headers of the installed library: a digest, a rejected
// verification, the fetch records and the limits, as the header and as the
// package's variables state them.
#include <kelvaris/http_update.hpp>
#include <kelvaris/update.hpp>

#include <iostream>

int main() {
    namespace update = kelvaris::update;
    std::cout << update::sha256("abc") << '\n';
    update::Policy policy;  // no trusted key
    try {
        update::verifyManifest("KELVARIS-UPDATE-V1\n", std::vector<std::uint8_t>(64), policy, 1);
    } catch (const update::Error& error) {
        std::cout << error.what() << '\n';
    }
    update::HttpSource source;
    std::cout << source.requestTimeoutMs << '\n';
    std::cout << update::maxManifestBytes << ' ' << update::maxFiles << ' ' << update::maxFileBytes
              << ' ' << update::maxTotalBytes << '\n';
    std::cout << PACKAGE_MAX_MANIFEST_BYTES << ' ' << PACKAGE_MAX_FILES << ' '
              << PACKAGE_MAX_FILE_BYTES << ' ' << PACKAGE_MAX_TOTAL_BYTES << '\n';
    return 0;
}
