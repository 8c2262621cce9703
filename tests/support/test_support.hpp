// Shared test helpers: temporary directories, test signing keys and manifest
// texts. Header-only so every test program can include it.
#pragma once

#include <kelvaris/update.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace kelvaris::testing {

namespace fs = std::filesystem;
using update::Entry;
using update::Policy;

// A fresh directory under the system temporary folder, removed on
// destruction (permissions restored first, links not followed).
class TempDir {
public:
#ifndef _WIN32
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "kelvaris-test-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
#else
    // A new name drawn at random; created only if nothing has it yet.
    TempDir() {
        std::random_device random;
        for (int attempt = 0; attempt < 100; ++attempt) {
            const fs::path candidate =
                fs::temp_directory_path() / ("kelvaris-test-" + std::to_string(random()));
            if (fs::create_directory(candidate)) {
                path_ = candidate;
                return;
            }
        }
        throw std::runtime_error("temporary directory");
    }
    // Read-only files (published ones) are made writable first, so that
    // they can be removed; links are not followed.
    ~TempDir() {
        std::error_code ignored;
        for (auto it = fs::recursive_directory_iterator(path_, ignored);
             !ignored && it != fs::recursive_directory_iterator(); it.increment(ignored)) {
            if (!it->is_symlink(ignored))
                fs::permissions(it->path(), fs::perms::owner_write, fs::perm_options::add, ignored);
        }
        ignored.clear();
        fs::remove_all(path_, ignored);
    }
#endif
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const fs::path& child) const { return path_ / child; }

private:
    fs::path path_;
};

#ifdef _WIN32
// The path without the verbatim prefix (\\?\) that results carry: the C
// runtime's streams do not open verbatim paths.
inline fs::path plainPath(const fs::path& path) {
    const std::wstring& text = path.native();
    return text.starts_with(L"\\\\?\\") ? fs::path(text.substr(4)) : path;
}
#else
inline const fs::path& plainPath(const fs::path& path) { return path; }
#endif

inline void writeFile(const fs::path& given, std::string_view bytes) {
    const fs::path path = plainPath(given);
    fs::create_directories(path.parent_path());
#ifdef _WIN32
    // A published file is read-only on Windows; tests that damage one first
    // make it writable, as root may write any file on POSIX.
    std::error_code ignored;
    fs::permissions(path, fs::perms::owner_write, fs::perm_options::add, ignored);
#endif
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("writeFile");
}

#ifdef _WIN32
// True when the file carries the read-only attribute (Windows' form of a
// published file's access).
inline bool readOnly(const fs::path& path) {
    const fs::file_status status = fs::status(plainPath(path));
    if (!fs::exists(status)) throw std::runtime_error("readOnly: no such file");
    return (status.permissions() & fs::perms::owner_write) == fs::perms::none;
}
#endif

// Removes a tree or a file that a test damages; on Windows read-only files
// (published ones) are made writable first, as root removes them on POSIX.
inline void removeAll(const fs::path& path) {
#ifdef _WIN32
    std::error_code ignored;
    fs::permissions(path, fs::perms::owner_write, fs::perm_options::add, ignored);
    for (auto it = fs::recursive_directory_iterator(path, ignored);
         !ignored && it != fs::recursive_directory_iterator(); it.increment(ignored))
        if (!it->is_symlink(ignored))
            fs::permissions(it->path(), fs::perms::owner_write, fs::perm_options::add, ignored);
#endif
    fs::remove_all(path);
}

inline std::string readFile(const fs::path& path) {
    std::ifstream in(plainPath(path), std::ios::binary);
    if (!in) throw std::runtime_error("readFile");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string sha256Hex(std::string_view bytes) {
    std::uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : digest) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// An Ed25519 key pair generated by OpenSSL at test time.
class KeyPair {
public:
    KeyPair() {
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
            EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
        EVP_PKEY* raw = nullptr;
        if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
            EVP_PKEY_keygen(context.get(), &raw) != 1)
            throw std::runtime_error("keygen");
        key_.reset(raw);
        std::size_t length = publicKey_.size();
        if (EVP_PKEY_get_raw_public_key(key_.get(), publicKey_.data(), &length) != 1 ||
            length != 32)
            throw std::runtime_error("public key");
    }

    const std::array<std::uint8_t, 32>& publicKey() const { return publicKey_; }

    std::string publicKeyHex() const {
        return hexOf(publicKey_);
    }

    std::vector<std::uint8_t> sign(std::string_view bytes) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                        EVP_MD_CTX_free);
        std::vector<std::uint8_t> signature(64);
        std::size_t length = signature.size();
        if (!context ||
            EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
            EVP_DigestSign(context.get(), signature.data(), &length,
                           reinterpret_cast<const unsigned char*>(bytes.data()),
                           bytes.size()) != 1 ||
            length != 64)
            throw std::runtime_error("sign");
        return signature;
    }

    std::string signString(std::string_view bytes) const {
        auto signature = sign(bytes);
        return {signature.begin(), signature.end()};
    }

    // The private key as PEM (PKCS#8), as the publisher reads it.
    std::string privatePem() const {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
        if (!bio || PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr,
                                             nullptr) != 1)
            throw std::runtime_error("pem");
        char* data = nullptr;
        long length = BIO_get_mem_data(bio.get(), &data);
        return std::string(data, static_cast<std::size_t>(length));
    }

    update::PublicKey trusted(std::string id) const { return {std::move(id), publicKey_}; }

private:
    static std::string hexOf(const std::array<std::uint8_t, 32>& bytes) {
        static constexpr char digits[] = "0123456789abcdef";
        std::string out;
        for (std::uint8_t b : bytes) {
            out += digits[b >> 4];
            out += digits[b & 15];
        }
        return out;
    }

    struct KeyFree {
        void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    };
    std::unique_ptr<EVP_PKEY, KeyFree> key_;
    std::array<std::uint8_t, 32> publicKey_{};
};

// A policy trusting one key under the id "k1", with library defaults.
inline Policy policyFor(const KeyPair& key, std::string id = "k1") {
    Policy policy;
    policy.keys.push_back(key.trusted(std::move(id)));
    return policy;
}

// The fields of a manifest text; text() writes them in the signed format.
// Defaults match a default Policy signed by key "k1", valid around `now`.
struct ManifestText {
    static constexpr std::uint64_t now = 1'800'000'000;

    std::string product = "kelvaris772";
    std::string channel = "private-antibot-v1";
    std::string platform = "windows-x86_64";
    std::string keyId = "k1";
    std::string release = "1";
    std::string minimumLauncher = "1";
    std::string launcherFeature = "native-approved-code-v1";
    std::string issued = std::to_string(now - 60);
    std::string expires = std::to_string(now + 86400);
    // An entry line's fields, held here (an Entry only views a manifest).
    struct File {
        std::string path;
        std::uint64_t size = 0;
        std::string sha256;
    };
    std::vector<File> files;

    // Adds an entry for a file with these contents and remembers them.
    ManifestText& add(std::string path, std::string_view contents) {
        files.push_back({std::move(path), contents.size(), sha256Hex(contents)});
        return *this;
    }

    std::string text() const {
        std::string out = "KELVARIS-UPDATE-V1\n";
        auto line = [&out](std::string_view name, std::string_view value) {
            out.append(name).append("\t").append(value).append("\n");
        };
        line("product", product);
        line("channel", channel);
        line("platform", platform);
        line("key-id", keyId);
        line("release", release);
        line("minimum-launcher", minimumLauncher);
        line("launcher-feature", launcherFeature);
        line("issued", issued);
        line("expires", expires);
        line("files", std::to_string(files.size()));
        for (const File& e : files)
            out.append("file\t")
                .append(std::to_string(e.size))
                .append("\t")
                .append(e.sha256)
                .append("\t")
                .append(e.path)
                .append("\n");
        out += "end\n";
        return out;
    }
};

// "" when the call succeeds, else the code of the Error it raised.
inline std::string codeOf(const std::function<void()>& call) {
    try {
        call();
        return "";
    } catch (const update::Error& error) {
        return error.what();
    }
}

// The code and the detail of the Error that call throws; an empty code and
// Detail::None when it throws none.
struct Failure {
    std::string code;
    update::Error::Detail detail = update::Error::Detail::None;
    bool operator==(const Failure&) const = default;
};
inline Failure failureOf(const std::function<void()>& call) {
    try {
        call();
        return {};
    } catch (const update::Error& error) {
        return {error.what(), error.detail()};
    }
}
inline std::ostream& operator<<(std::ostream& out, const Failure& failure) {
    return out << (failure.code.empty() ? "no failure" : failure.code) << " (detail "
               << static_cast<int>(failure.detail) << ")";
}

// Expects the statement to throw an update::Error with exactly this code.
#define EXPECT_CODE(statement, code)                                                   \
    do {                                                                               \
        try {                                                                          \
            statement;                                                                 \
            ADD_FAILURE() << "expected " << (code) << ", nothing was thrown";          \
        } catch (const ::kelvaris::update::Error& error_) {                            \
            EXPECT_EQ(std::string(error_.what()), std::string(code));                  \
        }                                                                              \
    } while (false)

#ifndef _WIN32
// Runs `work` in a child process whose limit on open descriptors is
// `headroom` above the descriptors it holds as it starts, so the limit never
// reaches the test program and does not depend on what the test program
// holds. Answers "" when work returned, the code of the Error it raised, or
// what else ended it.
inline std::string underDescriptorLimit(std::size_t headroom, const std::function<void()>& work) {
    int ends[2];
    if (::pipe(ends) != 0) return "pipe";
    const pid_t child = ::fork();
    if (child < 0) return "fork";
    if (child == 0) {
        ::close(ends[0]);
        std::string answer;
        try {
            std::size_t open = 0;
            for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
                (void)entry;
                ++open;
            }
            const rlim_t limit = open - 1 + headroom;  // the listing had one of its own
            const rlimit limits{limit, limit};
            if (::setrlimit(RLIMIT_NOFILE, &limits) != 0) throw std::runtime_error("setrlimit");
            work();
        } catch (const update::Error& error) {
            answer = error.what();
        } catch (const std::exception& error) {
            answer = std::string("exception: ") + error.what();
        } catch (...) {
            answer = "unknown exception";
        }
        (void)!::write(ends[1], answer.data(), answer.size());
        ::_exit(0);
    }
    ::close(ends[1]);
    std::string answer;
    char piece[256];
    for (ssize_t got; (got = ::read(ends[0], piece, sizeof piece)) != 0;) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        answer.append(piece, static_cast<std::size_t>(got));
    }
    ::close(ends[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "child ended with status " + std::to_string(status);
    return answer;
}
#endif

}  // namespace kelvaris::testing
