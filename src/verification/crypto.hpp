// The library's one seam to OpenSSL: owners of its objects and the SHA-256
// context that every hash of the library goes through. Only the
// verification, the hashing of files and downloads, and the publisher's key
// handling include it; nothing of the platform layer does.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>

namespace kelvaris::update::detail {

// Owners of OpenSSL objects, each freed by its own function on every path.
template <auto release>
struct OpenSslFree {
    template <typename Object>
    void operator()(Object* object) const noexcept {
        release(object);
    }
};
using Digest = std::unique_ptr<EVP_MD_CTX, OpenSslFree<EVP_MD_CTX_free>>;
using Key = std::unique_ptr<EVP_PKEY, OpenSslFree<EVP_PKEY_free>>;
using KeyContext = std::unique_ptr<EVP_PKEY_CTX, OpenSslFree<EVP_PKEY_CTX_free>>;

// A SHA-256 context ready for updates; fails "crypto_digest".
Digest newDigest();
// Finalises into 64 lower-case hexadecimal digits; fails "crypto_digest".
std::string finishDigest(EVP_MD_CTX* context);

}  // namespace kelvaris::update::detail
