#include "fetch/digests.hpp"

#include "base/failure.hpp"
#include "base/workers.hpp"

#include <string_view>
#include <utility>

namespace kelvaris::update::fetch {

namespace {
// What may wait to be hashed before the transfers wait for the hashing: a
// few of the library's largest pieces for each transfer in flight.
constexpr std::size_t mostWaiting = 4 << 20;
// Buffers kept for the next pieces instead of being freed.
constexpr std::size_t mostSpare = 16;
}  // namespace

DigestThread::DigestThread() {
    if (detail::workerCount() > 1) thread_ = std::thread([this] { run(); });
}

DigestThread::~DigestThread() {
    if (!thread_.joinable()) return;
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

bool DigestThread::add(detail::Sha256* context, const char* data, std::size_t size) {
    if (!thread_.joinable()) {
        if (!context->update(std::string_view(data, size))) failed_ = true;
        return !failed_;
    }
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_ < mostWaiting || failed_; });
    if (failed_) return false;
    std::vector<char> bytes;
    if (!spare_.empty()) {
        bytes = std::move(spare_.back());
        spare_.pop_back();
    }
    bytes.assign(data, data + size);
    queue_.push_back(Piece{context, std::move(bytes)});
    ++pending_[context];
    waiting_ += size;
    lock.unlock();
    changed_.notify_all();
    return true;
}

void DigestThread::settle(detail::Sha256* context) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !pending_.contains(context); });
    detail::require(!failed_, "crypto_digest");
}

void DigestThread::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return !queue_.empty() || stopping_; });
        if (queue_.empty()) return;
        Piece piece = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        // Pieces of one context are hashed in the order they were added:
        // this thread alone takes them, first in first out.
        const bool hashed =
            piece.context->update(std::string_view(piece.bytes.data(), piece.bytes.size()));
        lock.lock();
        failed_ = failed_ || !hashed;
        waiting_ -= piece.bytes.size();
        if (--pending_[piece.context] == 0) pending_.erase(piece.context);
        if (spare_.size() < mostSpare) spare_.push_back(std::move(piece.bytes));
        changed_.notify_all();
    }
}

}  // namespace kelvaris::update::fetch
