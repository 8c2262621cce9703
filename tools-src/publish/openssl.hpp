// Owners of the OpenSSL objects of the publisher's key handling, each freed
// by its own function on every path. The publisher alone handles private
// keys, so it uses OpenSSL directly; the library's hashing and signature
// checks go through verification/crypto.hpp.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <memory>

namespace kelvaris::tool::publisher {

template <auto release>
struct OpenSslFree {
    template <typename Object>
    void operator()(Object* object) const noexcept {
        release(object);
    }
};
using Key = std::unique_ptr<EVP_PKEY, OpenSslFree<EVP_PKEY_free>>;
using KeyContext = std::unique_ptr<EVP_PKEY_CTX, OpenSslFree<EVP_PKEY_CTX_free>>;
using MdContext = std::unique_ptr<EVP_MD_CTX, OpenSslFree<EVP_MD_CTX_free>>;
using Bio = std::unique_ptr<BIO, OpenSslFree<BIO_free>>;

}  // namespace kelvaris::tool::publisher
