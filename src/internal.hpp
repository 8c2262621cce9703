// Internals shared by the verification and store sources of the library.
// Not installed; nothing here is part of the public interface.
#pragma once

#include <kelvaris/update.hpp>

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kelvaris::update::detail {

// Every failure of the library is raised through these two.
[[noreturn]] void fail(const char* code);
inline void require(bool condition, const char* code) {
    if (!condition) fail(code);
}

// 1 to 64 bytes of ASCII letters, digits, '_' and '-'.
bool token(std::string_view text);
// ASCII upper-case letters to lower case; every other byte unchanged.
std::string fold(std::string_view text);
// The release path rules.
bool safePath(std::string_view path);
// Exact path first, then the prefixes in order.
bool allowed(const Policy& policy, std::string_view path);
void checkPolicy(const Policy& policy);

// Canonical unsigned decimal: 1 to 20 digits, no leading zero, fits 64 bits.
// Fails "integer".
std::uint64_t number(std::string_view text);
// Exactly 64 characters of 0-9 and a-f.
bool isHash(std::string_view text);
// Fails "format_ascii" unless every byte is tab, line feed or 32-126.
void portableText(std::string_view bytes);

// Reads line-feed terminated lines from a text held elsewhere.
struct Lines {
    std::string_view bytes;
    std::size_t at = 0;

    std::string_view next();                  // "format_line"
    std::string value(std::string_view name);  // "format_field"
    void end();                               // "format_end"
};

struct DigestFree {
    void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};
using Digest = std::unique_ptr<EVP_MD_CTX, DigestFree>;

// A SHA-256 context ready for updates; fails "crypto_digest".
Digest newDigest();
// Finalises into 64 lower-case hexadecimal digits; fails "crypto_digest".
std::string finishDigest(EVP_MD_CTX* context);
std::string hex(const std::uint8_t* bytes, std::size_t count);

}  // namespace kelvaris::update::detail
