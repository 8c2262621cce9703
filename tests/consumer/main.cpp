// Uses both public headers of the installed library: a digest, a rejected
// verification and the fetch records.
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
    return 0;
}
