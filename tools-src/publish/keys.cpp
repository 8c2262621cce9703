// Ed25519 signing keys: generation, PEM encoding and loading, signing.
#include "publisher.hpp"

#include "tool_common.hpp"

#include "base/shared.hpp"
#include <platform/platform.hpp>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>

#include <string>

namespace kelvaris::tool::publisher {

namespace {

// A PEM key file is a few hundred bytes; anything much larger is not a key.
constexpr std::uint64_t maxKeyFileBytes = 16384;
// An Ed25519 signature has 64 bytes; sign() sizes its buffer by this and checks the written length
// against it.
constexpr std::size_t signatureBytes = 64;

// Key text is wiped from memory once it is no longer needed.
class SecretText {
public:
    explicit SecretText(std::string text) : text_(std::move(text)) {}
    ~SecretText() { OPENSSL_cleanse(text_.data(), text_.size()); }
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    // Hands out a reference, since a copy of the text would not be wiped by the destructor.
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// An encrypted key is refused rather than prompting for a pass phrase.
int noPassphrase(char*, int, int, void*) { return -1; }

}  // namespace

SigningKey SigningKey::generate() {
    KeyContext context(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
    EVP_PKEY* key = nullptr;
    require(context && EVP_PKEY_keygen_init(context.get()) == 1 &&
                EVP_PKEY_keygen(context.get(), &key) == 1 && key != nullptr,
            "key_generate");
    return SigningKey(key);
}

SigningKey SigningKey::load(const fs::path& path) {
    namespace platform = update::platform;
    const platform::Kind kind = platform::probe(path);
    require(kind != platform::Kind::Missing, "input_open");
    require(kind != platform::Kind::Link && kind != platform::Kind::Unknown, "reparse_point");
    require(kind == platform::Kind::Regular, "not_regular_file");
    platform::File file(path, platform::File::Mode::Read);
    // Whoever else can read the key can sign releases; whoever else can
    // write it can swap in a key of their own.
    require(file.ownerOnly(), "key_permissions");

    // Reads through the handle whose permissions were just checked, not through the path again, so
    // the check and the bytes concern the same open file.
    const SecretText pem(platform::readSmall(file, maxKeyFileBytes));
    // The BIO reads the text in place without copying it, so pem must outlive bio; declaring pem
    // first ensures that, as locals are destroyed in reverse order.
    const Bio bio(BIO_new_mem_buf(pem.text().data(), static_cast<int>(pem.text().size())));
    require(bio != nullptr, "key_invalid");
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr);
    // Takes ownership before the checks, so a key of another type is freed when the next line
    // throws.
    SigningKey loaded(key);
    require(key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519, "key_invalid");
    return loaded;
}

std::string SigningKey::pem() const {
    const Bio bio(BIO_new(BIO_s_mem()));
    // A null cipher writes the key unencrypted, which is the form load() can read, as it supplies
    // no pass phrase.
    require(bio && PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr,
                                            nullptr) == 1,
            "key_encode");
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    require(data != nullptr && length > 0, "key_encode");
    std::string text(data, static_cast<std::size_t>(length));
    // The data pointer leads into the BIO's own buffer, so that copy is wiped before the BIO is
    // freed. The returned string is the caller's to wipe, as keygen does.
    OPENSSL_cleanse(data, static_cast<std::size_t>(length));
    return text;
}

std::array<std::uint8_t, 32> SigningKey::publicKey() const {
    std::array<std::uint8_t, 32> bytes{};
    // Passes the buffer's capacity in and receives the number of bytes written, which must again
    // be 32.
    std::size_t length = bytes.size();
    require(EVP_PKEY_get_raw_public_key(key_.get(), bytes.data(), &length) == 1 &&
                length == bytes.size(),
            "key_invalid");
    return bytes;
}

std::vector<std::uint8_t> SigningKey::sign(std::string_view bytes) const {
    MdContext context(EVP_MD_CTX_new());
    std::vector<std::uint8_t> signature(signatureBytes);
    std::size_t length = signature.size();
    require(context &&
                EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()) == 1 &&
                EVP_DigestSign(context.get(), signature.data(), &length,
                               reinterpret_cast<const unsigned char*>(bytes.data()),
                               bytes.size()) == 1 &&
                length == signatureBytes,
            "sign");
    return signature;
}

std::string hexKey(const std::array<std::uint8_t, 32>& key) {
    return update::detail::hex(key.data(), key.size());
}

}  // namespace kelvaris::tool::publisher
