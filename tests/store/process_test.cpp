// The store across real processes: lock contention, installs killed at
// random moments, and launching the installed entrypoint.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "store_fixture.hpp"

namespace kelvaris::testing {
namespace {

namespace platform = update::platform;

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

int waitFor(pid_t child) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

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
                    platform::systemCalls().fsync = [](int fd) {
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

// The installed entrypoint runs in its release directory with no arguments.
TEST(Launch, InstalledEntrypoint) {
    struct Case {
        int exitCode;
        int answer;
    };
    for (Case c : {Case{0, 0}, Case{3, 1}}) {
        SCOPED_TRACE(c.exitCode);
        StoreFixture bench;
        fs::path report = bench.dir / "report";
        Files files = StoreFixture::defaultFiles("1");
        files["pellgard_gl_x64.exe"] = "#!/bin/sh\n{ pwd; echo \"$#\"; } > '" + report.string() +
                                       "'\nexit " + std::to_string(c.exitCode) + "\n";
        bench.install(bench.release(1, files));
        Result active = bench.readActive();
        EXPECT_EQ(platform::runAndWait(active.executable, active.directory), c.answer);
        EXPECT_EQ(readFile(report), active.directory.string() + "\n0\n");
    }
}

}  // namespace
}  // namespace kelvaris::testing
