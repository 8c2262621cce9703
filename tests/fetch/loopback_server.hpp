// A scripted HTTP/1.1 server on 127.0.0.1 for the fetch tests: a real
// listening socket on an ephemeral port, each connection served from a thread
// of its own, several requests per connection unless a reply closes it. Each
// route answers with exactly the bytes it was given, so a test can send any
// status, any header block, a wrong length, a body that trickles, a
// connection reset in the middle of a body or a connection that goes silent.
// Every request is logged with its query, its Range, User-Agent and
// conditional headers and its connection, and connections are counted, so a
// test can prove what was (not) contacted and how often a connection was
// reused.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kelvaris::testing {

// The few socket calls that differ between Winsock and POSIX sockets. Sockets
// are never inherited by child processes, and a send to a peer that went away
// fails instead of raising SIGPIPE. Connections never block: the server
// waits with poll, watching for its own stop, since under Wine a blocking
// send to a peer that has reset the connection never returns.
namespace sockets {
#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket invalid = INVALID_SOCKET;
// Winsock is started once per process (curl starts it again for itself, which
// Winsock counts) and stays up until the process ends.
inline void startup() {
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) throw std::runtime_error("WSAStartup");
}
inline Socket open() {
    return ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
}
// An accepted socket takes the listener's attributes, no inheritance among them.
inline Socket accept(Socket listener) { return ::accept(listener, nullptr, nullptr); }
inline void close(Socket socket) { ::closesocket(socket); }
inline int pollOne(pollfd& one, int timeoutMs) { return ::WSAPoll(&one, 1, timeoutMs); }
inline long receive(Socket socket, char* buffer, std::size_t size) {
    return ::recv(socket, buffer, static_cast<int>(size), 0);
}
inline long send(Socket socket, const char* bytes, std::size_t size) {
    return ::send(socket, bytes, static_cast<int>(size), 0);
}
inline bool setNonBlocking(Socket socket) {
    u_long on = 1;
    return ::ioctlsocket(socket, FIONBIO, &on) == 0;
}
// The last call failed only because it would have had to wait.
inline bool wouldBlock() { return ::WSAGetLastError() == WSAEWOULDBLOCK; }
#else
using Socket = int;
constexpr Socket invalid = -1;
inline void startup() {}
inline Socket open() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
inline Socket accept(Socket listener) {
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}
inline void close(Socket socket) { ::close(socket); }
inline int pollOne(pollfd& one, int timeoutMs) { return ::poll(&one, 1, timeoutMs); }
inline long receive(Socket socket, char* buffer, std::size_t size) {
    return ::recv(socket, buffer, size, 0);
}
inline long send(Socket socket, const char* bytes, std::size_t size) {
    return ::send(socket, bytes, size, MSG_NOSIGNAL);
}
inline bool setNonBlocking(Socket socket) {
    const int flags = ::fcntl(socket, F_GETFL);
    return flags >= 0 && ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) == 0;
}
inline bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }
#endif

// Waits at most timeoutMs for the socket to become readable (or closed), or
// writable.
inline bool ready(Socket socket, short events, int timeoutMs) {
    pollfd waiting{};
    waiting.fd = socket;
    waiting.events = events;
    return pollOne(waiting, timeoutMs) > 0;
}
inline bool readable(Socket socket, int timeoutMs) { return ready(socket, POLLIN, timeoutMs); }
inline bool writable(Socket socket, int timeoutMs) { return ready(socket, POLLOUT, timeoutMs); }

// Closing the socket after this sends a reset (RST) instead of an orderly end.
inline void resetOnClose(Socket socket) {
    linger abort{};
    abort.l_onoff = 1;
    abort.l_linger = 0;
    ::setsockopt(socket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort),
                 sizeof abort);
}

// The loopback address with this port (0: any free one).
inline sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}
}  // namespace sockets

// One scripted response: head (status line and headers, ending with the blank
// line) sent at once, then the body, `piece` bytes at a time with a pause
// after each when trickle is set. After `sendBytes` body bytes (all of them
// by default) the connection ends as `end` says.
struct Reply {
    enum class End {
        AsHeaded,  // closed after the body if the head says "Connection: close", else kept
        Reset,     // reset (RST) at once
        Hold,      // kept open and silent until the client goes away
    };
    std::string head;
    std::string body;
    std::chrono::milliseconds trickle{0};
    std::size_t piece = 1;
    End end = End::AsHeaded;
    std::size_t sendBytes = std::string::npos;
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

// The same reply on a connection that stays open for the next request.
inline Reply kept(Reply reply) {
    const std::string close = "Connection: close\r\n";
    if (const std::size_t at = reply.head.find(close); at != std::string::npos)
        reply.head.erase(at, close.size());
    return reply;
}

// A 206 with the bytes of whole from `from` on, announced by contentRange
// (by default the correct one).
inline Reply partial(const std::string& whole, std::size_t from, std::string contentRange = "") {
    if (contentRange.empty())
        contentRange = "bytes " + std::to_string(from) + "-" + std::to_string(whole.size() - 1) +
                       "/" + std::to_string(whole.size());
    return kept(replyWith("206 Partial Content", whole.substr(from),
                          "Content-Range: " + contentRange + "\r\n"));
}

// The first byte a Range header "bytes=N-..." asks for, or 0 without one.
inline std::size_t rangeStart(const std::string& range) {
    if (!range.starts_with("bytes=")) return 0;
    return static_cast<std::size_t>(std::stoull(range.substr(6)));
}

struct Request {
    std::string path;            // the target up to a "?": routes match it
    std::string query;           // what follows the "?", "" without one
    std::string range;           // the Range header's value, "" without one
    std::string userAgent;       // the User-Agent header's value, "" without one
    std::string ifNoneMatch;     // the conditional headers' values, "" without them
    std::string ifModifiedSince;
    std::size_t connection = 0;  // 1 for the first connection accepted, and so on
    std::size_t number = 0;      // 1 for the first request of this path, and so on
};

using Handler = std::function<Reply(const Request&)>;

class LoopbackServer {
public:
    // On a free port, or on the given one (a program's compiled base URL).
    explicit LoopbackServer(std::uint16_t port = 0) {
        sockets::startup();
        listener_ = sockets::open();
        if (listener_ == sockets::invalid) throw std::runtime_error("socket");
#ifndef _WIN32
        // A given port may still hold an earlier server's closed connections.
        const int reuse = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
#endif
        sockaddr_in address = sockets::loopback(port);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 64) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            sockets::close(listener_);
            throw std::runtime_error("bind");
        }
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { accept(); });
    }

    ~LoopbackServer() {
        stop_ = true;
        acceptor_.join();
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            threads.swap(threads_);
        }
        for (std::thread& thread : threads) thread.join();
        sockets::close(listener_);
    }

    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

    void route(const std::string& path, Reply reply) {
        handle(path, [reply = std::move(reply)](const Request&) { return reply; });
    }
    // A route answers its path with any query; the handler sees the query.
    void handle(const std::string& path, Handler handler) {
        std::lock_guard lock(mutex_);
        routes_[path] = std::move(handler);
    }

    std::vector<Request> log() const {
        std::lock_guard lock(mutex_);
        return log_;
    }

    std::vector<std::string> requests() const {
        std::vector<std::string> paths;
        for (const Request& request : log()) paths.push_back(request.path);
        return paths;
    }

    std::size_t requestCount(const std::string& path) const {
        std::size_t count = 0;
        for (const std::string& seen : requests())
            if (seen == path) ++count;
        return count;
    }

    // Connections accepted so far, and those still open.
    std::size_t connections() const { return accepted_; }
    std::size_t openConnections() const { return open_; }

    // Waits, within a generous bound, until every connection has been closed
    // by its client; answers whether they all were.
    bool allClosed() const {
        for (int i = 0; i < 400 && open_ != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        return open_ == 0;
    }

private:
    void accept() {
        while (!stop_) {
            if (!sockets::readable(listener_, 50)) continue;
            const sockets::Socket connection = sockets::accept(listener_);
            if (connection == sockets::invalid) continue;
            if (!sockets::setNonBlocking(connection)) {
                sockets::close(connection);
                continue;
            }
            const std::size_t number = ++accepted_;
            ++open_;
            std::lock_guard lock(mutex_);
            reapFinished();
            threads_.emplace_back([this, connection, number] {
                serve(connection, number);
                sockets::close(connection);
                --open_;
                std::lock_guard done(mutex_);
                finished_.push_back(std::this_thread::get_id());
            });
        }
    }

    // Joins the connections' threads that have ended, so that a server that
    // lives through thousands of fetches (a crash-state sweep) holds the
    // stacks of the open ones only. Under mutex_; a thread named in
    // finished_ needs the lock no more.
    void reapFinished() {
        for (const std::thread::id id : finished_) {
            const auto found = std::find_if(threads_.begin(), threads_.end(),
                                            [&](const std::thread& t) { return t.get_id() == id; });
            if (found == threads_.end()) continue;
            found->join();
            threads_.erase(found);
        }
        finished_.clear();
    }

    // Answers requests on one connection until a reply ends it, the client
    // goes away or the server stops.
    void serve(sockets::Socket connection, std::size_t number) {
        std::string pending;
        for (;;) {
            std::string head;
            if (!readHead(connection, pending, head)) return;
            Request request;
            request.connection = number;
            const std::size_t start = head.find(' ') + 1;
            request.path = head.substr(start, head.find(' ', start) - start);
            if (const std::size_t mark = request.path.find('?'); mark != std::string::npos) {
                request.query = request.path.substr(mark + 1);
                request.path.erase(mark);
            }
            request.range = headerValue(head, "range");
            request.userAgent = headerValue(head, "user-agent");
            request.ifNoneMatch = headerValue(head, "if-none-match");
            request.ifModifiedSince = headerValue(head, "if-modified-since");
            Handler handler;
            {
                std::lock_guard lock(mutex_);
                for (const Request& seen : log_)
                    if (seen.path == request.path) ++request.number;
                ++request.number;
                log_.push_back(request);
                if (auto found = routes_.find(request.path); found != routes_.end())
                    handler = found->second;
            }
            const Reply reply = handler ? handler(request) : replyWith("404 Not Found", "");
            if (!answer(connection, reply)) return;
        }
    }

    // One request head, up to and including its blank line.
    bool readHead(sockets::Socket connection, std::string& pending, std::string& head) {
        char buffer[4096];
        while (pending.find("\r\n\r\n") == std::string::npos && pending.size() < 65536) {
            if (!sockets::readable(connection, 50)) {
                if (stop_) return false;
                continue;
            }
            const long got = sockets::receive(connection, buffer, sizeof buffer);
            if (got < 0 && sockets::wouldBlock()) continue;
            if (got <= 0) return false;
            pending.append(buffer, static_cast<std::size_t>(got));
        }
        const std::size_t end = pending.find("\r\n\r\n");
        if (end == std::string::npos) return false;
        head = pending.substr(0, end + 4);
        pending.erase(0, end + 4);
        return true;
    }

    static std::string headerValue(const std::string& head, const std::string& lowerName) {
        std::size_t at = head.find("\r\n");
        while (at != std::string::npos && at + 2 < head.size()) {
            const std::size_t end = head.find("\r\n", at + 2);
            const std::string line = head.substr(at + 2, end - at - 2);
            const std::size_t colon = line.find(':');
            std::string name = line.substr(0, colon);
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (colon != std::string::npos && name == lowerName) {
                std::size_t value = colon + 1;
                while (value < line.size() && line[value] == ' ') ++value;
                return line.substr(value);
            }
            at = end;
        }
        return "";
    }

    // Sends one reply; answers whether the connection stays open.
    bool answer(sockets::Socket connection, const Reply& reply) {
        if (!sendAll(connection, reply.head)) return false;
        const std::string body = reply.body.substr(0, reply.sendBytes);
        if (reply.trickle.count() == 0) {
            if (!sendAll(connection, body)) return false;
        } else {
            for (std::size_t at = 0; at < body.size(); at += reply.piece) {
                if (stop_ || !sendAll(connection, body.substr(at, reply.piece))) return false;
                std::this_thread::sleep_for(reply.trickle);
            }
        }
        switch (reply.end) {
            case Reply::End::Reset: {
                // What was sent is read first: a reset discards what the
                // client has not read yet.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                sockets::resetOnClose(connection);
                return false;
            }
            case Reply::End::Hold:
                while (!stop_) {
                    if (!sockets::readable(connection, 50)) continue;
                    char buffer[4096];
                    const long got = sockets::receive(connection, buffer, sizeof buffer);
                    if (got == 0 || (got < 0 && !sockets::wouldBlock())) break;
                }
                return false;
            case Reply::End::AsHeaded:
                break;
        }
        return reply.head.find("Connection: close\r\n") == std::string::npos;
    }

    // Sends every byte unless the client goes away or the server stops.
    bool sendAll(sockets::Socket connection, const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const long done = sockets::send(connection, bytes.data() + sent, bytes.size() - sent);
            if (done > 0) {
                sent += static_cast<std::size_t>(done);
                continue;
            }
            if (done == 0 || !sockets::wouldBlock() || stop_) return false;
            sockets::writable(connection, 50);
        }
        return true;
    }

    sockets::Socket listener_ = sockets::invalid;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> accepted_{0};
    std::atomic<std::size_t> open_{0};
    mutable std::mutex mutex_;
    std::map<std::string, Handler> routes_;
    std::vector<Request> log_;
    std::vector<std::thread> threads_;
    std::vector<std::thread::id> finished_;
    std::thread acceptor_;
};

}  // namespace kelvaris::testing
