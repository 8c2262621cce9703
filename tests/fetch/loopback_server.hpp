// A scripted HTTP/1.1 server on 127.0.0.1 for the fetch tests: a real
// listening socket on an ephemeral port, served from a thread. Each route
// answers with exactly the bytes it was given, so a test can send any status,
// any header block, a wrong length or a body that trickles. Every request path
// is logged, so a test can prove what was (not) contacted.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kelvaris::testing {

// One scripted response: head (status line and headers, ending with the blank
// line) sent at once, then the body, byte by byte with a pause when trickle
// is set.
struct Reply {
    std::string head;
    std::string body;
    std::chrono::milliseconds trickle{0};
};

inline Reply replyWith(std::string status, std::string body, std::string extraHeaders = "",
                       std::size_t contentLength = std::string::npos) {
    if (contentLength == std::string::npos) contentLength = body.size();
    return {"HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(contentLength) +
                "\r\nConnection: close\r\n" + extraHeaders + "\r\n",
            std::move(body)};
}

inline Reply ok(std::string body, std::string extraHeaders = "") {
    return replyWith("200 OK", std::move(body), std::move(extraHeaders));
}

class LoopbackServer {
public:
    LoopbackServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener_ < 0) throw std::runtime_error("socket");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ::close(listener_);
            throw std::runtime_error("bind");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }

    ~LoopbackServer() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }

    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

    void route(const std::string& path, Reply reply) {
        std::lock_guard lock(mutex_);
        routes_[path] = std::move(reply);
    }

    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    std::size_t requestCount(const std::string& path) const {
        std::size_t count = 0;
        for (const std::string& seen : requests())
            if (seen == path) ++count;
        return count;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd waiting{listener_, POLLIN, 0};
            if (::poll(&waiting, 1, 50) <= 0) continue;
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            answer(connection);
            ::close(connection);
        }
    }

    void answer(int connection) {
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
            pollfd waiting{connection, POLLIN, 0};
            if (::poll(&waiting, 1, 50) <= 0) {
                if (stop_) return;
                continue;
            }
            const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
            if (got <= 0) return;
            request.append(buffer, static_cast<std::size_t>(got));
        }
        const std::size_t start = request.find(' ') + 1;
        const std::string path = request.substr(start, request.find(' ', start) - start);
        Reply reply = replyWith("404 Not Found", "");
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(path);
            if (auto found = routes_.find(path); found != routes_.end()) reply = found->second;
        }
        if (!sendAll(connection, reply.head)) return;
        if (reply.trickle.count() == 0) {
            sendAll(connection, reply.body);
            return;
        }
        for (const char byte : reply.body) {
            if (stop_ || !sendAll(connection, std::string(1, byte))) return;
            std::this_thread::sleep_for(reply.trickle);
        }
    }

    static bool sendAll(int connection, const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t done =
                ::send(connection, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (done <= 0) return false;
            sent += static_cast<std::size_t>(done);
        }
        return true;
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::map<std::string, Reply> routes_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace kelvaris::testing
