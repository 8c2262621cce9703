// SHA-256 through OpenSSL's EVP interface; every context is owned by a Digest
// handle, so it is freed on every path.
#include "internal.hpp"
#include "verification/crypto.hpp"

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvaris::update {

namespace detail {

namespace {

constexpr unsigned sha256Bytes = 32;

}  // namespace

Digest newDigest() {
    Digest context(EVP_MD_CTX_new());
    require(context != nullptr, "crypto_digest");
    require(EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1, "crypto_digest");
    return context;
}

std::string finishDigest(EVP_MD_CTX* context) {
    std::uint8_t buffer[EVP_MAX_MD_SIZE] = {};
    unsigned length = 0;
    require(context != nullptr && EVP_DigestFinal_ex(context, buffer, &length) == 1,
            "crypto_digest");
    require(length == sha256Bytes, "crypto_digest");
    return hex(buffer, length);
}

}  // namespace detail

std::string sha256(std::string_view bytes) {
    const detail::Digest context = detail::newDigest();
    detail::require(EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) == 1,
                    "crypto_digest");
    return detail::finishDigest(context.get());
}

}  // namespace kelvaris::update
