// Shared pieces of the benchmarks: bulk data, payload directories and signed
// releases built from the test helpers.
#pragma once

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace kelvaris::bench {

namespace fs = std::filesystem;
using testing::KeyPair;
using testing::ManifestText;
using testing::TempDir;
using ListedFile = testing::ManifestText::File;
using update::Policy;

inline constexpr std::size_t mebibyte = 1024 * 1024;

// Pseudo-random bytes (fixed seed): content has no effect on SHA-256 speed,
// but it keeps any compressing layer below the file system honest.
inline std::string bulkBytes(std::size_t size, std::uint64_t seed = 1) {
    std::string out(size, '\0');
    std::mt19937_64 generator(seed);
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        const std::uint64_t word = generator();
        for (int b = 0; b < 8; ++b) out[i + b] = static_cast<char>(word >> (8 * b));
    }
    for (; i < size; ++i) out[i] = static_cast<char>(generator());
    return out;
}

// Writes a large file as 1 MiB pieces of one random block, hashing it on
// the way so the whole file is never held in memory; returns its line's fields
// under the release path `path`.
inline ListedFile writeLargeFile(const fs::path& file, std::string path, std::size_t size) {
    const std::string block = bulkBytes(mebibyte, size);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(),
                                                                   EVP_MD_CTX_free);
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("digest");
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    for (std::size_t done = 0; done < size; done += block.size()) {
        const std::size_t piece = std::min(block.size(), size - done);
        out.write(block.data(), static_cast<std::streamsize>(piece));
        if (EVP_DigestUpdate(digest.get(), block.data(), piece) != 1)
            throw std::runtime_error("digest");
    }
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!out || EVP_DigestFinal_ex(digest.get(), bytes, &length) != 1 || length != 32)
        throw std::runtime_error("writeLargeFile");
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += digits[bytes[i] >> 4];
        hex += digits[bytes[i] & 15];
    }
    return {std::move(path), size, std::move(hex)};
}

// "data/d<dir>/f<i>.bin" with 64 files to a directory and fixed-width
// numbers, so every path has the same length.
inline std::string dataPath(std::size_t i) {
    auto padded = [](std::size_t n, std::size_t width) {
        std::string digits = std::to_string(n);
        return std::string(digits.size() < width ? width - digits.size() : 0, '0') + digits;
    };
    return "data/d" + padded(i / 64, 3) + "/f" + padded(i, 5) + ".bin";
}

// A signed release and its payload directory.
struct Release {
    std::string manifest;
    std::vector<std::uint8_t> signature;
    fs::path payload;
    std::uint64_t totalBytes = 0;
};

// Writes the payload (an entrypoint plus `files`) and signs its manifest.
inline Release makeRelease(const KeyPair& key, const fs::path& payload,
                           const std::vector<ListedFile>& files) {
    ManifestText text;
    const std::string entrypoint = "#!/bin/sh\nexit 0\n";
    testing::writeFile(payload / "pellgard_gl_x64.exe", entrypoint);
    text.add("pellgard_gl_x64.exe", entrypoint);
    Release r;
    r.totalBytes = entrypoint.size();
    for (const ListedFile& e : files) {
        text.files.push_back(e);
        r.totalBytes += e.size;
    }
    r.manifest = text.text();
    r.signature = key.sign(r.manifest);
    r.payload = payload;
    return r;
}

}  // namespace kelvaris::bench
