// The store across real processes: lock contention, installs killed at
// random moments, and launching the installed entrypoint.
#ifndef _WIN32  // forked processes and signals
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "platform/posix/system_calls.hpp"
#include "store_fixture.hpp"

namespace kelvaris::testing {
namespace {

namespace platform = update::platform;
namespace posix = update::platform::posix;

// A one-byte message between the two processes over a pipe.
struct Pipe {
    int ends[2] = {-1, -1};
    Pipe() {
        if (::pipe(ends) != 0) throw std::runtime_error("pipe");
    }
    ~Pipe() {
        ::close(ends[0]);
        ::close(ends[1]);
    }
    void send() { (void)!::write(ends[1], "x", 1); }
    bool receive() {
        char byte = 0;
        return ::read(ends[0], &byte, 1) == 1;
    }
};

// While another process holds the store, both operations fail at once.
TEST(StoreLock, SecondProcessFailsAtOnce) {
    enum class Holder { LockFile, Install };
    for (Holder holder : {Holder::LockFile, Holder::Install}) {
        SCOPED_TRACE(holder == Holder::LockFile ? "lock file" : "install");
        StoreFixture bench;
        Signed one = bench.release(1), two = bench.release(2);
        bench.install(one);
        static Pipe* held;
        static Pipe* done;
        Pipe heldPipe, donePipe;
        held = &heldPipe;
        done = &donePipe;
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int code = 0;
            try {
                if (holder == Holder::LockFile) {
                    platform::File lock(bench.root / "updater.lock", platform::File::Mode::Lock);
                    held->send();
                    done->receive();
                } else {
                    // the install pauses at its first flush, holding the lock
                    posix::systemCalls().fsync = [](int fd) {
                        static bool paused = false;
                        if (!paused) {
                            paused = true;
                            held->send();
                            done->receive();
                        }
                        return ::fsync(fd);
                    };
                    code = bench.install(two).status == Status::Installed ? 0 : 3;
                }
            } catch (...) {
                code = 4;
            }
            ::_exit(code);
        }
        ASSERT_TRUE(held->receive());
        EXPECT_CODE(bench.readActive(), "file_open_or_lock");
        EXPECT_CODE(bench.install(two), "file_open_or_lock");
        done->send();
        int status = waitFor(child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(bench.readActive().release, holder == Holder::Install ? 2u : 1u);
    }
}

// An install killed at any moment leaves the old or the new release active,
// and the same install then completes.
TEST(CrashSafety, InstallKilledAtRandomMoments) {
    StoreFixture bench;
    Files files = StoreFixture::defaultFiles("2");
    for (int i = 0; i < 24; ++i)
        files["modules/m" + std::to_string(i) + ".lua"] = std::string(5000 + i * 997, 'a' + i);
    Signed one = bench.release(1), two = bench.release(2, files);

    // how long one install takes here, only to spread the kills over it
    std::chrono::microseconds span;
    {
        StoreFixture timing;
        timing.policy = bench.policy;
        auto start = std::chrono::steady_clock::now();
        timing.installer().install(two.bytes(), two.signature, two.payload, bench.now);
        span = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - start);
    }
    std::mt19937 random(20261214);
    std::uniform_int_distribution<long> delay(0, span.count() * 3 / 2 + 100);

    int sawOld = 0, sawNew = 0;
    for (int run = 0; run < 40; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        bench.root = bench.dir / ("store-" + std::to_string(run));
        bench.install(one);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            try {
                bench.install(two);
            } catch (...) {
                ::_exit(4);
            }
            ::_exit(0);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
        ::kill(child, SIGKILL);
        int status = waitFor(child);
        if (WIFEXITED(status)) {
            EXPECT_EQ(WEXITSTATUS(status), 0);
        }

        std::uint64_t active = bench.readActive().release;
        EXPECT_TRUE(active == 1 || active == 2) << active;
        (active == 1 ? sawOld : sawNew)++;
        Result again = bench.install(two);
        EXPECT_EQ(again.status, active == 2 ? Status::AlreadyCurrent : Status::Installed);
        EXPECT_EQ(bench.readActive().release, 2u);
    }
    // not an assertion on timing: only a note if the kills all fell on one side
    if (sawOld == 0 || sawNew == 0)
        std::cout << "note: kills left old=" << sawOld << " new=" << sawNew << "\n";
}

// However many files a release holds and however many cores run the
// install, it completes with few descriptors left to open, whether the stage
// is flushed file by file or as a whole: its workers are as many as the
// descriptors left allow, down to the calling thread alone. The read-back
// too. The limit is set in a child, so it does not reach the test program.
TEST(Install, UnderADescriptorLimit) {
    struct Case {
        const char* name;
        int files;
        std::size_t headroom;  // descriptors the child may open beyond those it holds
    };
    const Case cases[] = {
        // room for the calling thread's work alone
        {"100 files, the least room", 100, 12},
        {"200 files, the least room", 200, 12},
        // room for a few workers, not one per core
        {"200 files, a limit of about 32", 200, 28},
        {"300 files, some room", 300, 48},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StoreFixture bench;
        Files files = StoreFixture::defaultFiles("1");
        for (int i = 0; static_cast<int>(files.size()) < c.files; ++i)
            files["data/d" + std::to_string(i % 7) + "/f" + std::to_string(i)] =
                std::string(static_cast<std::size_t>(i), 'x');
        Signed s = bench.release(1, files);
        const std::string failure = underDescriptorLimit(c.headroom, [&] {
            if (bench.install(s).status != Status::Installed || bench.readActive().release != 1)
                throw std::runtime_error("not installed");
        });
        EXPECT_EQ(failure, "");
        if (failure.empty()) {
            EXPECT_EQ(bench.readActive().release, 1u);
        }
    }
}

// The active release's client runs in its release directory with no
// arguments, after its report was handed over. The client started is the
// very file that was checked, even when another is renamed over it between
// the check and the start; one rewritten in place after its check is never
// started.
TEST(Launch, ActiveClient) {
    enum class Meanwhile {
        Nothing,
        ClientReplaced,
        ClientRewritten,
        ClientRewrittenSameSize,
        ReportRefused,
        StoreDamaged
    };
    struct Case {
        const char* name;
        int exitCode;
        Meanwhile meanwhile;
        int answer;  // -1: nothing is started
    };
    const Case cases[] = {
        {"exit 0", 0, Meanwhile::Nothing, 0},
        {"exit 3", 3, Meanwhile::Nothing, 1},
        {"client renamed over after its check", 0, Meanwhile::ClientReplaced, 0},
        {"client rewritten in place after its check", 0, Meanwhile::ClientRewritten, -1},
        {"client rewritten in place, same size, after its check", 0,
         Meanwhile::ClientRewrittenSameSize, -1},
        {"the report's receiver throws", 0, Meanwhile::ReportRefused, -1},
        {"the active release does not read back", 0, Meanwhile::StoreDamaged, -1},
    };
    auto script = [](const fs::path& report, const std::string& mark, int exitCode) {
        return "#!/bin/sh\n{ pwd; echo \"$#\"; echo " + mark + "; } > '" + report.string() +
               "'\nexit " + std::to_string(exitCode) + "\n";
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StoreFixture bench;
        const fs::path report = bench.dir / "report";
        Files files = StoreFixture::defaultFiles("1");
        files["pellgard_gl_x64.exe"] = script(report, "checked", c.exitCode);
        Signed s = bench.release(1, files);
        bench.install(s);
        const fs::path client = bench.releaseDirectory(s) / "pellgard_gl_x64.exe";
        if (c.meanwhile == Meanwhile::StoreDamaged)
            writeFile(bench.releaseDirectory(s) / "config.ini", "tag=2\n");
        std::vector<Result> reports;
        auto verified = [&](const Result& r) {
            reports.push_back(r);
            if (c.meanwhile == Meanwhile::ClientReplaced) {
                writeFile(bench.dir / "other", script(report, "replaced", 0));
                fs::permissions(bench.dir / "other", fs::perms(0755));
                fs::rename(bench.dir / "other", client);
            }
            if (c.meanwhile == Meanwhile::ClientRewritten)
                writeFile(client, script(report, "rewritten", 0));
            if (c.meanwhile == Meanwhile::ClientRewrittenSameSize) {
                // As a later write within the same size: the bytes and the time.
                const auto written = fs::last_write_time(client);
                writeFile(client, script(report, "changed", 0));
                fs::last_write_time(client, written + std::chrono::seconds(5));
            }
            if (c.meanwhile == Meanwhile::ReportRefused) throw std::runtime_error("refused");
        };
        const bool rewritten = c.meanwhile == Meanwhile::ClientRewritten ||
                               c.meanwhile == Meanwhile::ClientRewrittenSameSize;
        Installer installer = bench.installer();
        if (c.meanwhile == Meanwhile::StoreDamaged) {
            EXPECT_CODE(installer.launchActive(bench.now, verified), "file_hash");
            EXPECT_TRUE(reports.empty());
        } else if (rewritten) {
            EXPECT_CODE(installer.launchActive(bench.now, verified), "file_hash");
        } else if (c.meanwhile == Meanwhile::ReportRefused) {
            EXPECT_THROW(installer.launchActive(bench.now, verified), std::runtime_error);
        } else {
            EXPECT_EQ(installer.launchActive(bench.now, verified), c.answer);
        }
        if (c.answer < 0) {
            EXPECT_FALSE(fs::exists(report));
        } else {
            EXPECT_EQ(readFile(report), bench.releaseDirectory(s).string() + "\n0\nchecked\n");
        }
        if (c.meanwhile != Meanwhile::StoreDamaged) {
            ASSERT_EQ(reports.size(), 1u);
            EXPECT_EQ(reports[0].status, Status::AlreadyCurrent);
            EXPECT_EQ(reports[0].release, 1u);
            EXPECT_EQ(reports[0].executable, client);
        }
    }
}

}  // namespace
}  // namespace kelvaris::testing
#endif  // _WIN32
