// The library's one seam to its cryptography: SHA-256 and the check of an
// Ed25519 signature. Every hash and every signature check of the library goes
// through here, and only verification/crypto.cpp knows which library provides
// them: this header names none of its types, so no other file is compiled
// against it.
#pragma once

#include <kelvaris/update.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kelvaris::update::detail {

// A SHA-256 of bytes handed in pieces. It owns its context, which is freed on
// every path; a moved-from hash has none, and each of its calls then fails as
// a failed update does.
class Sha256 {
public:
    // Ready for the first piece; "crypto_digest" when no context can be made.
    Sha256();
    ~Sha256();
    Sha256(Sha256&& other) noexcept;
    Sha256& operator=(Sha256&& other) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    // Adds the bytes after every piece before. False when they could not be
    // hashed; the caller then fails "crypto_digest" (a callback that must
    // not throw records it instead).
    [[nodiscard]] bool update(std::string_view bytes) noexcept;
    [[nodiscard]] bool update(std::span<const std::uint8_t> bytes) noexcept;
    // 64 lower-case hexadecimal digits of every byte added; "crypto_digest".
    // The hash is spent: a new one starts from a new object.
    std::string finish();

private:
    // The providing library's context, only ever handled by crypto.cpp.
    struct Context;
    Context* context_ = nullptr;
};

// Whether the trusted key made the Ed25519 signature over the bytes. A key or
// check that cannot be set up is "crypto_verify".
bool signedWith(const PublicKey& trusted, std::string_view bytes,
                std::span<const std::uint8_t> signature);

}  // namespace kelvaris::update::detail
