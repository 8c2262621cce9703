// SHA-256 of downloaded bytes taken on a thread of its own, so that the
// thread running the transfers only receives and writes while the second
// core hashes: a download then costs what its slower half costs, not both.
#pragma once

#include "verification/crypto.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace kelvaris::update::fetch {

class DigestThread {
public:
    // No thread where the library runs on one thread (KELVARIS_SINGLE_THREAD
    // or one core): add() then hashes at once.
    DigestThread();
    // Every piece added is hashed before it returns.
    ~DigestThread();
    DigestThread(const DigestThread&) = delete;
    DigestThread& operator=(const DigestThread&) = delete;

    // Copies the bytes and hashes them into context after every piece added
    // before; waits while a few MiB are waiting. False once an update has
    // failed ("crypto_digest").
    bool add(detail::Sha256* context, const char* data, std::size_t size);
    // Every piece added for context is hashed: it may be finished, reset or
    // freed (and must not be before). "crypto_digest" when an update failed.
    void settle(detail::Sha256* context);

private:
    struct Piece {
        detail::Sha256* context;
        std::vector<char> bytes;
    };
    void run();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Piece> queue_;
    std::vector<std::vector<char>> spare_;
    std::unordered_map<detail::Sha256*, std::size_t> pending_;  // pieces not yet hashed
    std::size_t waiting_ = 0;                                   // their bytes
    bool failed_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace kelvaris::update::fetch
