// SHA-256 through OpenSSL's EVP interface; every context is owned by a Digest
// handle, so it is freed on every path.
#include "internal.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <vector>

#include "platform/platform.hpp"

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

std::string hex(const std::uint8_t* bytes, std::size_t count) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

std::string randomHex(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    require(RAND_bytes(bytes.data(), static_cast<int>(count)) == 1, "crypto_random");
    return hex(bytes.data(), count);
}

Hashed hashThrough(platform::File& from, platform::File* to, std::uint64_t limit,
                   Code overLimit) {
    constexpr std::size_t pieceBytes = 65536;
    const Digest digest = newDigest();
    std::vector<std::uint8_t> piece(pieceBytes);
    Hashed result;
    while (const std::size_t got = from.read(piece.data(), piece.size())) {
        require(limit - result.size >= got, overLimit);
        require(EVP_DigestUpdate(digest.get(), piece.data(), got) == 1, "crypto_digest");
        if (to) to->write(std::span<const std::uint8_t>(piece.data(), got));
        result.size += got;
    }
    result.sha256 = finishDigest(digest.get());
    return result;
}

std::uint64_t wallClock(Code code) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    require(seconds > 0, code);
    return static_cast<std::uint64_t>(seconds);
}

std::string releaseName(std::uint64_t release, std::string_view digest) {
    return std::to_string(release) + "-" + std::string(digest);
}

}  // namespace detail

std::string sha256(std::string_view bytes) {
    const detail::Digest context = detail::newDigest();
    detail::require(EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) == 1,
                    "crypto_digest");
    return detail::finishDigest(context.get());
}

}  // namespace kelvaris::update
