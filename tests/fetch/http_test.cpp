// The bounded download against a scripted server on 127.0.0.1: what is
// accepted, what is refused and with which code, ranged continuation, time
// limits, retries, cancellation and transfer reports; plus path encoding.
#include "fetch/fetch.hpp"
#include "fetch/transfers.hpp"
#include "fetch/loopback_server.hpp"
#ifdef _WIN32
#include "platform/windows/system_calls.hpp"
#else
#include "platform/posix/system_calls.hpp"
#endif
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace kelvaris::testing {
namespace {

using namespace std::chrono_literals;
using update::Cancelled;
using update::FetchControls;
using update::FetchPhase;
using update::FetchProgress;
using update::HttpSource;
using update::fetch::Sink;

// The gzip member of "hello, gzip\n"; a decoding client would store 12 bytes.
const std::string gzipBody(
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9\xd7"
    "\x51\x48\xaf\xca\x2c\xe0\x02\x00\x86\x1f\x82\xa4\x0c\x00\x00\x00",
    32);

// A 200 response whose whole header block (status line to blank line, as the
// header callback sees it) is exactly size bytes.
Reply headerBlockOf(std::size_t size) {
    const std::string start = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\nX-Pad: ";
    const std::string end = "\r\n\r\n";
    return {start + std::string(size - start.size() - end.size(), 'p') + end, "ok"};
}

class DownloadTest : public ::testing::Test {
protected:
    HttpSource source() const { return {server.origin() + "/", true, 10000}; }

    // Downloads path into memory with the given limit, continuing after
    // `held` bytes already in memory.
    std::string get(const std::string& path, std::uint64_t limit, const HttpSource& from,
                    const FetchControls& controls = {}, const FetchProgress& progress = {},
                    const std::string& held = "") {
        std::string body = held;
        sink = Sink{};
        sink.limit = limit;
        sink.count = held.size();
        sink.memory = &body;
        update::fetch::download(connections, server.origin() + path, from, sink, controls,
                                progress);
        return body;
    }
    std::string get(const std::string& path, std::uint64_t limit) {
        return get(path, limit, source());
    }

    update::fetch::CurlGlobal global;
    update::fetch::Connections connections;
    LoopbackServer server;
    Sink sink;
};

TEST_F(DownloadTest, ResponsesAreStoredExactlyOrRefusedWithTheirCode) {
    struct Case {
        const char* name;
        Reply reply;
        std::uint64_t limit;
        const char* code;  // nullptr: accepted, stored byte for byte
    };
    const std::string elsewhere = "Location: " + server.origin() + "/elsewhere\r\n";
    const Case cases[] = {
        // Accepted
        {"body of exactly the limit", ok("12345"), 5, nullptr},
        {"empty body with a limit of 0", ok(""), 0, nullptr},
        {"gzip content encoding is not decoded", ok(gzipBody, "Content-Encoding: gzip\r\n"), 32,
         nullptr},
        {"header block of 16384 bytes", headerBlockOf(16384), 2, nullptr},
        // Over a limit
        {"one byte over the limit, announced", ok("123456"), 5, "http_body_limit"},
        {"one byte over the limit, unannounced",
         {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", "123456"}, 5, "http_body_limit"},
        {"one byte with a limit of 0", ok("x"), 0, "http_body_limit"},
        {"header block of 16385 bytes", headerBlockOf(16385), 2, "http_header_limit"},
        // Anything but 200
        {"301", replyWith("301 Moved Permanently", "", elsewhere), 100, "http_status"},
        {"302", replyWith("302 Found", "", elsewhere), 100, "http_status"},
        {"204", {"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n", ""}, 100, "http_status"},
        {"206", replyWith("206 Partial Content", "12345", "Content-Range: bytes 0-4/10\r\n"), 100,
         "http_status"},
        {"404", replyWith("404 Not Found", "missing"), 100, "http_status"},
        {"404 larger than the limit, announced", replyWith("404 Not Found", std::string(200, 'n')),
         5, "http_status"},
        {"404 larger than the limit, unannounced",
         {"HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n", std::string(200, 'n')}, 5,
         "http_status"},
        {"500, after every retry", replyWith("500 Internal Server Error", ""), 100, "http_status"},
        // Broken transfers
        {"body shorter than announced, after every retry", replyWith("200 OK", "123", "", 10), 100,
         "http_transfer"},
        {"not an HTTP response", {"garbage\r\n\r\n", "x"}, 100, "http_transfer"},
    };
    server.route("/elsewhere", ok("moved here"));
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        server.route("/resource", row.reply);
        if (row.code) {
            EXPECT_CODE(get("/resource", row.limit), row.code);
            // A refused status is refused before any of its body is taken.
            if (std::string(row.code) == "http_status") {
                EXPECT_EQ(sink.count, 0u);
            }
        } else {
            EXPECT_EQ(get("/resource", row.limit), row.reply.body);
            EXPECT_EQ(sink.count, row.reply.body.size());
        }
        EXPECT_LE(sink.count, row.limit);
        EXPECT_LE(sink.headers, update::fetch::maxHeaderBytes);
    }
    EXPECT_EQ(server.requestCount("/elsewhere"), 0u) << "a redirect was followed";
}

// The manifest and the signature are bounded by the request time-out as a
// whole, moving or not; a silent server is not asked again.
TEST_F(DownloadTest, RequestTimeOutBoundsTheWholeRequest) {
    struct Case {
        const char* name;
        Reply reply;
    };
    Reply trickling = ok(std::string(40, 's'));
    trickling.trickle = 100ms;
    Reply silent = kept(ok(std::string(40, 's')));
    silent.sendBytes = 0;
    silent.end = Reply::End::Hold;
    const Case cases[] = {
        {"body trickles past the request time-out", trickling},
        {"server goes silent after the headers", silent},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const std::string path = row.reply.end == Reply::End::Hold ? "/silent" : "/trickle";
        server.route(path, row.reply);
        HttpSource from = source();
        from.requestTimeoutMs = 300;
        EXPECT_CODE(get(path, 100, from), "http_timeout");
    }
    EXPECT_EQ(server.requestCount("/silent"), 1u) << "the silent server was asked again";
}

// A request continuing after bytes already held asks for the rest with a
// range. Only a 206 with exactly the range asked for continues them; a 200
// brings the whole resource, which replaces them; anything else is refused.
TEST_F(DownloadTest, RangedContinuation) {
    const std::string whole = "0123456789";
    const std::string held = "0123";
    struct Case {
        const char* name;
        Reply reply;
        const char* code;  // nullptr: the whole resource is held afterwards
    };
    const Case cases[] = {
        // Accepted
        {"206 with the range asked for", partial(whole, 4), nullptr},
        {"200: the whole resource again", ok(whole), nullptr},
        // Refused
        {"206 from another offset", partial(whole, 3, "bytes 3-9/10"), "http_status"},
        {"206 for another length", partial(whole, 4, "bytes 4-9/11"), "http_status"},
        {"206 ending early", partial(whole, 4, "bytes 4-8/10"), "http_status"},
        {"206 without a Content-Range",
         replyWith("206 Partial Content", whole.substr(4)), "http_status"},
        {"206 of unknown length", partial(whole, 4, "bytes 4-9/*"), "http_status"},
        {"416", replyWith("416 Range Not Satisfiable", ""), "http_status"},
        {"200 longer than the limit", ok(whole + "!"), "http_body_limit"},
        {"206 longer than the range", partial(whole + "!", 4, "bytes 4-9/10"), "http_body_limit"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        server.route("/resource", row.reply);
        if (row.code) {
            EXPECT_CODE(get("/resource", whole.size(), source(), {}, {}, held), row.code);
        } else {
            EXPECT_EQ(get("/resource", whole.size(), source(), {}, {}, held), whole);
            EXPECT_EQ(sink.count, whole.size());
        }
        EXPECT_EQ(server.log().back().range, "bytes=4-9");
    }
}

// A reset or a 5xx is asked again, continuing from the bytes held; a refused
// status is never asked again.
TEST_F(DownloadTest, TransientFailuresAreTriedAgain) {
    const std::string whole(64, 'w');
    struct Case {
        const char* name;
        std::function<Reply(const Request&)> first;  // the first answer; later ones serve ranges
        const char* code;                            // nullptr: the whole resource arrives
        std::size_t requests;
        std::string secondRange;
    };
    const auto serveRange = [&](const Request& request) {
        const std::size_t from = rangeStart(request.range);
        return from == 0 ? kept(ok(whole)) : partial(whole, from);
    };
    const Case cases[] = {
        {"reset after 20 bytes",
         [&](const Request&) {
             Reply reply = kept(ok(whole));
             reply.sendBytes = 20;
             reply.end = Reply::End::Reset;
             return reply;
         },
         nullptr, 2, "bytes=20-63"},
        {"closed after 20 bytes",
         [&](const Request&) {
             Reply reply = ok(whole);
             reply.sendBytes = 20;
             return reply;
         },
         nullptr, 2, "bytes=20-63"},
        {"reset before any byte",
         [&](const Request&) {
             Reply reply = kept(ok(whole));
             reply.sendBytes = 0;
             reply.end = Reply::End::Reset;
             return reply;
         },
         nullptr, 2, ""},
        {"503", [](const Request&) { return replyWith("503 Service Unavailable", "busy"); },
         nullptr, 2, ""},
        {"404", [](const Request&) { return replyWith("404 Not Found", ""); }, "http_status", 1,
         ""},
        {"403", [](const Request&) { return replyWith("403 Forbidden", ""); }, "http_status", 1,
         ""},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const std::string path = std::string("/") + row.name;
        std::string encoded;
        for (const char c : path) encoded += c == ' ' ? '_' : c;
        server.handle(encoded, [&](const Request& request) {
            return request.number == 1 ? row.first(request) : serveRange(request);
        });
        if (row.code) {
            EXPECT_CODE(get(encoded, whole.size()), row.code);
        } else {
            EXPECT_EQ(get(encoded, whole.size()), whole);
        }
        const std::vector<Request> log = server.log();
        std::vector<Request> mine;
        for (const Request& request : log)
            if (request.path == encoded) mine.push_back(request);
        EXPECT_EQ(mine.size(), row.requests);
        if (mine.size() >= 2) {
            EXPECT_EQ(mine[1].range, row.secondRange);
        }
    }
}

TEST_F(DownloadTest, CancellationAtEachPollOfARequest) {
    struct Case {
        const char* name;
        std::function<bool(const Sink&)> cancel;
        bool contacted;
        bool wholeBody;
    };
    const std::string body(40, 'b');
    const Case cases[] = {
        {"before the request", [](const Sink&) { return true; }, false, false},
        {"hook throws before the request",
         [](const Sink&) -> bool { throw std::runtime_error("hook"); }, false, false},
        {"during the transfer",
         [&body](const Sink& s) { return s.count > 0 && s.count < body.size(); }, true, false},
        {"after the whole body arrived",
         [&body](const Sink& s) { return s.count == body.size(); }, true, true},
    };
    Reply slow = ok(body);
    slow.trickle = 50ms;
    server.route("/slow", slow);
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const std::size_t before = server.requests().size();
        FetchControls controls;
        controls.isCancelled = [&] { return row.cancel(sink); };
        try {
            get("/slow", body.size(), source(), controls);
            ADD_FAILURE() << "not cancelled";
        } catch (const Cancelled& cancelled) {
            EXPECT_STREQ(cancelled.what(), "update_cancelled");
        }
        EXPECT_EQ(server.requests().size() > before, row.contacted);
        EXPECT_EQ(sink.count == body.size(), row.wholeBody);
    }
}

TEST_F(DownloadTest, TransferReportsCountTheCurrentFileOnlyWhileDownloading) {
    struct Case {
        const char* name;
        FetchPhase phase;
        bool hookThrows;
    };
    const Case cases[] = {
        {"metadata copies are unchanged", FetchPhase::Metadata, false},
        {"file bytes are added", FetchPhase::Downloading, false},
        {"a throwing hook changes nothing", FetchPhase::Downloading, true},
    };
    const std::string body(20, 'd');
    Reply slow = ok(body);
    slow.trickle = 20ms;
    server.route("/file", slow);
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        FetchProgress progress;
        progress.phase = row.phase;
        progress.receivedBytes = 1000;
        progress.totalBytes = 5000;
        progress.completedFiles = 2;
        progress.totalFiles = 4;
        std::vector<FetchProgress> reports;
        FetchControls controls;
        controls.onProgress = [&](const FetchProgress& p) {
            reports.push_back(p);
            if (row.hookThrows) throw std::runtime_error("observer");
        };
        EXPECT_EQ(get("/file", body.size(), source(), controls, progress), body);
        ASSERT_FALSE(reports.empty());
        std::uint64_t last = 1000;
        for (const FetchProgress& p : reports) {
            EXPECT_EQ(p.phase, row.phase);
            EXPECT_EQ(p.completedFiles, 2u);
            EXPECT_EQ(p.totalBytes, 5000u);
            EXPECT_TRUE(p.cancellable);
            EXPECT_GE(p.receivedBytes, last);
            last = p.receivedBytes;
            if (row.phase == FetchPhase::Metadata) {
                EXPECT_EQ(p.receivedBytes, 1000u);
            }
        }
        EXPECT_LE(last, 1000 + body.size());
        EXPECT_EQ(progress.receivedBytes, 1000u) << "the fetch's own record changed";
    }
}

// Every write of the platform layer fails as on a full disk while it lives.
class FullDisk {
public:
#ifdef _WIN32
    FullDisk() {
        update::platform::windows::systemCalls().writeFile = [](HANDLE, LPCVOID, DWORD, LPDWORD,
                                                                LPOVERLAPPED) -> BOOL {
            return ::SetLastError(ERROR_DISK_FULL), FALSE;
        };
    }
    ~FullDisk() { update::platform::windows::resetSystemCalls(); }
#else
    FullDisk() {
        update::platform::posix::systemCalls().write = [](int, const void*,
                                                          std::size_t) -> ssize_t {
            return errno = ENOSPC, -1;
        };
    }
    ~FullDisk() { update::platform::posix::resetSystemCalls(); }
#endif
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;
};

// A full disk under the staged file: the write callback's reason is reported,
// not the library's generic write error, and it is the disk's, not a write's.
TEST_F(DownloadTest, FileWriteFailureIsReportedAsSuch) {
    TempDir dir;
    update::platform::File file(dir / "staged", update::platform::File::Mode::New);
    const FullDisk full;
    server.route("/file", ok("payload"));
    Sink target;
    target.limit = 7;
    target.file = &file;
    EXPECT_CODE(
        update::fetch::download(connections, server.origin() + "/file", source(), target, {}, {}),
        "disk_space");
}

TEST(EncodePath, OnlyUnreservedBytesStayPlain) {
    struct Case {
        std::string path;
        std::string encoded;
    };
    const Case cases[] = {
        {"data/maps/a_b-c.bin", "data/maps/a_b-c.bin"},
        {"data/a b.txt", "data/a%20b.txt"},
        {"data/a+b.txt", "data/a%2Bb.txt"},
        {"x~y", "x%7Ey"},
        {"100%", "100%25"},
        {"\xC3\xA4", "%C3%A4"},
        {"AZaz09", "AZaz09"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(update::fetch::encodePath(row.path), row.encoded);
    }
}

}  // namespace
}  // namespace kelvaris::testing
