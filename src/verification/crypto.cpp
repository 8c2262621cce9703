// SHA-256 and Ed25519 signature checks through OpenSSL's EVP interface: the
// only file of the library compiled against OpenSSL. Every OpenSSL object is
// owned by a handle here, so it is freed on every path.
#include "verification/crypto.hpp"

#include "base/failure.hpp"
#include "base/shared.hpp"

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace kelvaris::update {

namespace detail {

namespace {

constexpr unsigned sha256Bytes = 32;

struct FreeContext {
    void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};
struct FreeKey {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
using MdContext = std::unique_ptr<EVP_MD_CTX, FreeContext>;
using Key = std::unique_ptr<EVP_PKEY, FreeKey>;

// Sha256::Context is never defined: a hash holds its EVP_MD_CTX as that
// opaque pointer, so it costs OpenSSL's one allocation and no more.
EVP_MD_CTX* evp(void* context) { return static_cast<EVP_MD_CTX*>(context); }

}  // namespace

Sha256::Sha256() {
    MdContext context(EVP_MD_CTX_new());
    require(context != nullptr, "crypto_digest");
    require(EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1, "crypto_digest");
    context_ = static_cast<Context*>(static_cast<void*>(context.release()));
}

Sha256::~Sha256() { EVP_MD_CTX_free(evp(context_)); }

Sha256::Sha256(Sha256&& other) noexcept : context_(std::exchange(other.context_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
    if (this != &other) {
        EVP_MD_CTX_free(evp(context_));
        context_ = std::exchange(other.context_, nullptr);
    }
    return *this;
}

bool Sha256::update(std::string_view bytes) noexcept {
    return context_ != nullptr &&
           EVP_DigestUpdate(evp(context_), bytes.data(), bytes.size()) == 1;
}

bool Sha256::update(std::span<const std::uint8_t> bytes) noexcept {
    return context_ != nullptr &&
           EVP_DigestUpdate(evp(context_), bytes.data(), bytes.size()) == 1;
}

std::string Sha256::finish() {
    std::uint8_t buffer[EVP_MAX_MD_SIZE] = {};
    unsigned length = 0;
    require(context_ != nullptr && EVP_DigestFinal_ex(evp(context_), buffer, &length) == 1,
            "crypto_digest");
    require(length == sha256Bytes, "crypto_digest");
    return hex(buffer, length);
}

bool signedWith(const PublicKey& trusted, std::string_view bytes,
                std::span<const std::uint8_t> signature) {
    const Key key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, trusted.bytes.data(),
                                              trusted.bytes.size()));
    const MdContext context(EVP_MD_CTX_new());
    require(key != nullptr && context != nullptr, "crypto_verify");
    require(EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1,
            "crypto_verify");
    return EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(bytes.data()),
                            bytes.size()) == 1;
}

}  // namespace detail

std::string sha256(std::string_view bytes) {
    detail::Sha256 digest;
    detail::require(digest.update(bytes), "crypto_digest");
    return digest.finish();
}

}  // namespace kelvaris::update
