// Release files over reused connections, several at a time, against the
// scripted server on 127.0.0.1: connection reuse, the stall rule, retries with
// ranged continuation, and cancellation while transfers run.
#include "fetch/digests.hpp"
#include "fetch/served_release.hpp"
#include "fetch/release_support.hpp"
#include "fetch/transfers.hpp"
#include "support/test_support.hpp"
#include "verification/crypto.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace kelvaris::testing {
namespace {

using namespace std::chrono_literals;
using update::FetchControls;
using update::FetchPhase;
using update::FetchProgress;
using update::HttpSource;
using update::fetch::parallelTransfers;

// count files of size bytes each, every one different: the client, then
// data files.
Files manyFiles(std::size_t count, std::size_t size) {
    Files files;
    for (std::size_t i = 0; i < count; ++i) {
        std::string contents(size, 'a');
        for (std::size_t j = 0; j < size; ++j) contents[j] = static_cast<char>('a' + (i + j) % 26);
        files.push_back({i == 0 ? "pellgard_gl_x64.exe" : "data/file-" + std::to_string(i) + ".bin",
                         contents});
    }
    return files;
}

class TransfersTest : public ::testing::Test {
protected:
    // Publishes a release under "/rel/" on connections that stay open.
    void serve(const PublishedRelease& release) {
        serveRelease(server, release, [](Reply reply) { return kept(std::move(reply)); });
    }
    std::vector<Request> requestsOf(const std::string& path) const {
        std::vector<Request> found;
        for (const Request& request : server.log())
            if (request.path == path) found.push_back(request);
        return found;
    }
    // Fetches into a new store and checks every file arrived whole.
    void fetchesWhole(const PublishedRelease& release, const FetchControls& controls = {}) {
        TempDir dir;
        const update::Result result =
            update::fetchAndInstall(dir / "store", policy, source, controls);
        EXPECT_EQ(result.manifestDigest, release.digest);
        for (const auto& [path, contents] : release.files)
            EXPECT_EQ(readFile(result.directory / path), contents) << path;
        EXPECT_TRUE(fetchStages(dir / "store").empty());
    }

    KeyPair key;
    Policy policy = policyFor(key);
    LoopbackServer server;
    HttpSource source{server.origin() + "/rel/", true, 10000};
};

// The first requests for files wait at the server until as many are in
// flight as the fetch runs at once: a fetch that asked for one file at a time
// would leave them waiting. All 42 requests share at most that many
// connections, the manifest's among them.
TEST_F(TransfersTest, FilesRunSeveralAtATimeOverReusedConnections) {
    const PublishedRelease release = makeRelease(key, 2, manyFiles(40, 2000));
    serve(release);
    std::mutex mutex;
    std::condition_variable together;
    std::size_t arrived = 0;
    bool gathered = false;
    for (const auto& [path, contents] : release.files) {
        server.handle(fileUrl(release, path), [&, body = contents](const Request&) {
            std::unique_lock lock(mutex);
            if (++arrived == parallelTransfers) gathered = true;
            together.notify_all();
            together.wait_for(lock, 20s, [&] { return arrived >= parallelTransfers; });
            return kept(ok(body));
        });
    }
    fetchesWhole(release);
    EXPECT_TRUE(gathered) << "fewer than " << parallelTransfers << " files were ever in flight";
    EXPECT_EQ(server.requests().size(), 43u);  // the metadata, the hint file and the files
    EXPECT_LE(server.connections(), parallelTransfers);
    EXPECT_TRUE(server.allClosed());
}

// A release file is bounded by how fast it moves, not by how long it takes:
// it fails "http_timeout" when it moves less than the minimum rate over the
// stall period, and it is not asked again when nothing else moved either.
TEST_F(TransfersTest, StallRule) {
    struct Case {
        const char* name;
        std::int32_t stallMs;
        std::size_t size;
        std::function<Reply(std::string)> reply;  // of the file's contents
        const char* code;                         // nullptr: installs
        std::size_t requests;                     // 0: any number
    };
    const Case cases[] = {
        {"moves steadily for several stall periods", 500, 8192,
         [](std::string body) {
             Reply reply = kept(ok(std::move(body)));
             reply.trickle = 50ms;
             reply.piece = 256;  // about 5 KiB/s for about 1.6 s
             return reply;
         },
         nullptr, 1},
        {"silent after the headers", 300, 64,
         [](std::string body) {
             Reply reply = kept(ok(std::move(body)));
             reply.sendBytes = 0;
             reply.end = Reply::End::Hold;
             return reply;
         },
         "http_timeout", 1},
        {"silent after some bytes", 300, 4096,
         [](std::string body) {
             Reply reply = kept(ok(std::move(body)));
             reply.sendBytes = 1000;
             reply.end = Reply::End::Hold;
             return reply;
         },
         "http_timeout", 0},
        {"trickles below the minimum rate", 300, 64,
         [](std::string body) {
             Reply reply = kept(ok(std::move(body)));
             reply.trickle = 100ms;
             return reply;
         },
         "http_timeout", 0},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const PublishedRelease release = makeRelease(key, 2, manyFiles(1, row.size));
        serve(release);
        const std::string url = fileUrl(release, release.files[0].first);
        server.route(url, row.reply(release.files[0].second));
        source.requestTimeoutMs = row.stallMs;
        if (row.code) {
            TempDir dir;
            EXPECT_CODE(update::fetchAndInstall(dir / "store", policy, source), row.code);
            EXPECT_TRUE(onlyResumableArea(dir / "store", release));
        } else {
            fetchesWhole(release);
        }
        if (row.requests) {
            EXPECT_EQ(requestsOf(url).size(), row.requests);
        }
    }
}

// Every fetch ends: bytes in tiny amounts per attempt are no progress. The
// stall rule counts a file's bytes over all its attempts, so a file that
// stalls or crawls below the minimum rate between resumes fails
// "http_timeout", and a file that brings a few bytes and breaks, attempt
// after attempt, is asked only a bounded number of times.
TEST_F(TransfersTest, TinyProgressPerAttemptEnds) {
    struct Case {
        const char* name;
        std::int32_t stallMs;
        std::size_t perAttempt;  // bytes each attempt brings before it ends
        Reply::End end;
        std::chrono::milliseconds trickle;  // between pieces of 90 bytes
        const char* code;
        std::size_t mostRequests;
    };
    const Case cases[] = {
        // a few new bytes, then silence, or a reset
        {"one byte, then a stall", 300, 1, Reply::End::Hold, 0ms, "http_timeout", 2},
        {"one byte, then a reset", 10000, 1, Reply::End::Reset, 0ms, "http_transfer",
         1 + update::fetch::maxRetries},
        {"a hundred bytes, then a reset", 10000, 100, Reply::End::Reset, 0ms, "http_transfer",
         1 + update::fetch::maxRetries},
        // 900 bytes a second, below the floor of 1 KiB a second, resumed
        // after every 2000 bytes
        {"below the floor between resumes", 1000, 2000, Reply::End::Reset, 100ms,
         "http_timeout", 4},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const PublishedRelease release = makeRelease(key, 2, manyFiles(1, 40000));
        serve(release);
        const std::string url = fileUrl(release, release.files[0].first);
        const std::string& body = release.files[0].second;
        const std::size_t before = requestsOf(url).size();
        server.handle(url, [&](const Request& request) {
            const std::size_t from = rangeStart(request.range);
            Reply reply = from > 0 ? partial(body, from) : kept(ok(body));
            reply.sendBytes = row.perAttempt;
            reply.end = row.end;
            if (row.trickle.count() > 0) {
                reply.trickle = row.trickle;
                reply.piece = 90;
            }
            return reply;
        });
        source.requestTimeoutMs = row.stallMs;
        TempDir dir;
        EXPECT_CODE(update::fetchAndInstall(dir / "store", policy, source), row.code);
        EXPECT_LE(requestsOf(url).size() - before, row.mostRequests);
    }
}

// The manifest and the signature have no listed length: an interrupted one
// is continued by asking for whatever follows the bytes held, and a 206 that
// carries exactly the rest of it, as any server answers, is accepted.
TEST_F(TransfersTest, MetadataContinuesWithAnOpenRange) {
    const PublishedRelease release = makeRelease(key, 2, manyFiles(1, 100));
    for (const std::string& url : {std::string("/rel/release.manifest"), signatureUrl(release)}) {
        SCOPED_TRACE(url);
        serve(release);
        const std::string& whole =
            url == "/rel/release.manifest" ? release.manifest : release.signature;
        std::vector<std::string> ranges;
        server.handle(url, [&](const Request& request) {
            ranges.push_back(request.range);
            const std::size_t from = rangeStart(request.range);
            if (from > 0) return partial(whole, from);
            Reply reply = kept(ok(whole));
            reply.sendBytes = 20;
            reply.end = Reply::End::Reset;
            return reply;
        });
        fetchesWhole(release);
        EXPECT_EQ(ranges, (std::vector<std::string>{"", "bytes=20-"}));
    }
}

// A reset, a broken body or a 5xx is asked again, continuing with a range
// from the bytes held: a 206 with that range continues them, a 200 starts the
// file over, any other answer is refused. A wrong size or wrong content is
// never asked again.
TEST_F(TransfersTest, RetriesContinueWithARange) {
    const PublishedRelease release = makeRelease(key, 2, manyFiles(3, 4096));
    const std::string& whole = release.files[1].second;
    const std::string url = fileUrl(release, release.files[1].first);
    const auto resetAfter = [&](std::size_t bytes) {
        Reply reply = kept(ok(whole));
        reply.sendBytes = bytes;
        reply.end = Reply::End::Reset;
        return reply;
    };
    struct Case {
        const char* name;
        std::function<Reply(const Request&)> answer;
        const char* code;  // nullptr: installs
        std::vector<std::string> ranges;  // the Range headers of the requests, in order
    };
    const Case cases[] = {
        {"reset, then the rest as asked",
         [&](const Request& r) { return r.number == 1 ? resetAfter(1000) : partial(whole, 1000); },
         nullptr, {"", "bytes=1000-4095"}},
        {"reset twice, each time further on",
         [&](const Request& r) {
             return r.number == 1   ? resetAfter(1000)
                    : r.number == 2 ? [&] {
                          Reply reply = partial(whole, 1000);
                          reply.sendBytes = 1000;
                          reply.end = Reply::End::Reset;
                          return reply;
                      }()
                                    : partial(whole, 2000);
         },
         nullptr, {"", "bytes=1000-4095", "bytes=2000-4095"}},
        {"reset, then the whole file again",
         [&](const Request& r) { return r.number == 1 ? resetAfter(1000) : kept(ok(whole)); },
         nullptr, {"", "bytes=1000-4095"}},
        {"closed early, then the rest",
         [&](const Request& r) {
             if (r.number > 1) return partial(whole, 1000);
             Reply reply = ok(whole);
             reply.sendBytes = 1000;
             return reply;
         },
         nullptr, {"", "bytes=1000-4095"}},
        {"503, then the file",
         [&](const Request& r) {
             return r.number == 1 ? kept(replyWith("503 Service Unavailable", "busy"))
                                  : kept(ok(whole));
         },
         nullptr, {"", ""}},
        {"reset, then another range",
         [&](const Request& r) {
             return r.number == 1 ? resetAfter(1000)
                                  : partial(whole, 1000, "bytes 1000-4095/4097");
         },
         "http_status", {"", "bytes=1000-4095"}},
        // Asked 1 + maxRetries times once the other files are in; more while
        // their bytes still arrive.
        {"503 every time", [&](const Request&) { return replyWith("503 Service Unavailable", ""); },
         "http_status", {}},
        {"one byte short", [&](const Request&) { return kept(ok(whole.substr(1))); },
         "http_file_size", {""}},
        {"right size, other bytes",
         [&](const Request&) {
             std::string changed = whole;
             changed[2000] ^= 1;
             return kept(ok(changed));
         },
         "file_hash", {""}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        serve(release);
        const std::size_t before = requestsOf(url).size();
        server.handle(url, [&, before](Request request) {
            request.number -= before;
            return row.answer(request);
        });
        if (row.code) {
            TempDir dir;
            EXPECT_CODE(update::fetchAndInstall(dir / "store", policy, source), row.code);
            EXPECT_EQ(stateOf(dir / "store"), "");
            EXPECT_TRUE(onlyResumableArea(dir / "store", release));
        } else {
            fetchesWhole(release);
        }
        const std::vector<Request> requests = requestsOf(url);
        std::vector<std::string> ranges;
        for (std::size_t i = before; i < requests.size(); ++i) ranges.push_back(requests[i].range);
        if (row.ranges.empty()) {
            EXPECT_GE(ranges.size(), 1 + update::fetch::maxRetries);
            EXPECT_EQ(std::count(ranges.begin(), ranges.end(), ""),
                      static_cast<std::ptrdiff_t>(ranges.size()));
        } else {
            EXPECT_EQ(ranges, row.ranges);
        }
    }
}

// A request that breaks before its first byte, as every stream of a broken
// shared connection does, is asked again as long as other files bring bytes;
// once nothing else moves, the same failure ends the fetch after 1 +
// maxRetries requests.
TEST_F(TransfersTest, BrokenRequestsAreAskedAgainWhileOthersMove) {
    const PublishedRelease release = makeRelease(key, 2, manyFiles(3, 4096));
    const std::string url = fileUrl(release, release.files[1].first);
    struct Case {
        const char* name;
        std::chrono::milliseconds othersTrickle;  // 0: the other files arrive at once
        std::size_t resets;                       // before the file is served
        const char* code;                         // nullptr: installs
    };
    const Case cases[] = {
        {"others still arriving", 50ms, 5, nullptr},
        {"nothing else arriving", 0ms, 1000, "http_transfer"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        serve(release);
        for (const std::size_t other : {std::size_t{0}, std::size_t{2}}) {
            Reply reply = kept(ok(release.files[other].second));
            reply.trickle = row.othersTrickle;
            reply.piece = 64;  // 4096 bytes in 64 pieces
            server.route(fileUrl(release, release.files[other].first), reply);
        }
        const std::size_t before = requestsOf(url).size();
        server.handle(url, [&, before](const Request& request) {
            if (request.number - before > row.resets) return kept(ok(release.files[1].second));
            Reply reply = kept(ok(release.files[1].second));
            reply.sendBytes = 0;
            reply.end = Reply::End::Reset;
            return reply;
        });
        if (row.code) {
            TempDir dir;
            EXPECT_CODE(update::fetchAndInstall(dir / "store", policy, source), row.code);
            EXPECT_GE(requestsOf(url).size() - before, 1 + update::fetch::maxRetries);
        } else {
            fetchesWhole(release);
            EXPECT_EQ(requestsOf(url).size() - before, row.resets + 1);
        }
    }
}

// Cancelled while every slot holds a transfer: the fetch ends with Cancelled,
// the stage is gone, nothing is installed and every connection is closed.
TEST_F(TransfersTest, CancellationEndsEveryTransfer) {
    const PublishedRelease release = makeRelease(key, 2, manyFiles(12, 4096));
    serve(release);
    for (const auto& [path, contents] : release.files) {
        Reply reply = kept(ok(contents));
        reply.sendBytes = 100;
        reply.end = Reply::End::Hold;
        server.route(fileUrl(release, path), reply);
    }
    const auto fileRequests = [&] {
        std::size_t count = 0;
        for (const std::string& path : server.requests()) count += path.starts_with("/rel/releases/");
        return count;
    };
    FetchControls controls;
    controls.isCancelled = [&] { return fileRequests() >= parallelTransfers; };
    TempDir dir;
    EXPECT_CODE(update::fetchAndInstall(dir / "store", policy, source, controls),
                "update_cancelled");
    EXPECT_EQ(fileRequests(), parallelTransfers);
    EXPECT_TRUE(onlyResumableArea(dir / "store", release));
    EXPECT_EQ(stateOf(dir / "store"), "");
    EXPECT_TRUE(server.allClosed());
}

// While several files are in flight, transfer reports count the bytes of
// all of them, never more than the files not yet complete.
TEST_F(TransfersTest, TransferReportsCountEveryFileInFlight) {
    const PublishedRelease release = makeRelease(key, 2, manyFiles(4, 2048));
    serve(release);
    for (const auto& [path, contents] : release.files) {
        Reply reply = kept(ok(contents));
        reply.trickle = 20ms;
        reply.piece = 256;
        server.route(fileUrl(release, path), reply);
    }
    std::uint64_t most = 0;
    std::size_t completed = 0;
    FetchControls controls;
    controls.onProgress = [&](const FetchProgress& p) {
        if (p.phase != FetchPhase::Downloading) return;
        EXPECT_LE(p.receivedBytes, p.totalBytes);
        if (p.completedFiles == 0) most = std::max(most, p.receivedBytes);
        completed = p.completedFiles;
    };
    fetchesWhole(release, controls);
    EXPECT_EQ(completed, 4u);
    EXPECT_GT(most, 2048u) << "no report counted more than one file in flight";
}

// Pieces of many files hashed on the digest thread, interleaved as parallel
// transfers deliver them, come out as each file's own SHA-256; a file's
// context is settled while the others' pieces keep arriving, and the thread
// ends with pieces still queued.
TEST(DigestThread, EachFileInItsOwnOrder) {
    std::mt19937 random(7);
    constexpr int files = 8;
    std::vector<std::string> bytes(files);
    for (int f = 0; f < files; ++f)
        for (int i = 0; i < 300000 + f * 7919; ++i)
            bytes[f] += static_cast<char>(random());
    std::vector<std::optional<update::detail::Sha256>> contexts(files);
    for (auto& context : contexts) context.emplace();
    {
        update::fetch::DigestThread digests;
        std::vector<std::size_t> sent(files, 0);
        for (bool more = true; more;) {
            more = false;
            for (int f = 0; f < files; ++f) {
                const std::size_t piece =
                    std::min<std::size_t>(1 + random() % 70000, bytes[f].size() - sent[f]);
                if (piece == 0) continue;
                ASSERT_TRUE(digests.add(&*contexts[f], bytes[f].data() + sent[f], piece));
                sent[f] += piece;
                more = true;
            }
            // the first file is done early and checked while the rest arrive
            if (sent[0] == bytes[0].size() && contexts[0]) {
                digests.settle(&*contexts[0]);
                EXPECT_EQ(contexts[0]->finish(), sha256Hex(bytes[0]));
                contexts[0].reset();
            }
        }
        for (int f = 1; f + 1 < files; ++f) {
            digests.settle(&*contexts[f]);
            EXPECT_EQ(contexts[f]->finish(), sha256Hex(bytes[f])) << f;
        }
    }  // the last file's pieces are hashed before the thread ends
    EXPECT_EQ(contexts[files - 1]->finish(), sha256Hex(bytes[files - 1]));
}

}  // namespace
}  // namespace kelvaris::testing
