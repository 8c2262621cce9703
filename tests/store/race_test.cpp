// Real races against a store from outside, repeated for a fixed number of
// rounds: the lock's name moved while two installs start, and a directory of
// the stage being built swapped for a link. Nothing here depends on timing:
// each round checks what must hold whatever the interleaving was.
#ifndef _WIN32  // forked processes and POSIX links
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <map>
#include <thread>

#include "platform/posix/system_calls.hpp"
#include "store_fixture.hpp"

namespace kelvaris::testing {
namespace {

namespace posix = update::platform::posix;

// How a child's install ended, as its exit status.
enum ChildExit { Installed = 0, Locked = 2, OtherFailure = 3 };

// The child's side of the pause: the install stops at its first look at the
// state, when it holds the lock, says so on `held` and waits until `go` is
// closed.
int heldFd = -1;
int goFd = -1;

int pausingFstatat(int dirFd, const char* name, struct stat* status, int flags) {
    static bool paused = false;
    if (!paused && std::string_view(name) == "state-v1") {
        paused = true;
        [[maybe_unused]] const ssize_t sent = ::write(heldFd, "h", 1);
        char byte = 0;
        [[maybe_unused]] const ssize_t got = ::read(goFd, &byte, 1);
    }
    return ::fstatat(dirFd, name, status, flags);
}

// Two processes install two different releases while a thread keeps moving
// the lock's name: renaming it away and back, or replacing it with a fresh
// file. Both installs pause once they hold the lock until each has paused or
// ended, so two that both succeeded held the store at the same time.
TEST(StoreRace, LockNameMovedWhileTwoInstallsRun) {
    constexpr int rounds = 10;
    enum class Move { AwayAndBack, FreshFile };
    StoreFixture bench;
    const Signed one = bench.release(1), two = bench.release(2), three = bench.release(3);
    const Signed* offered[2] = {&two, &three};
    for (Move move : {Move::AwayAndBack, Move::FreshFile}) {
        int bothHeld = 0;
        for (int round = 0; round < rounds; ++round) {
            SCOPED_TRACE(std::string(move == Move::AwayAndBack ? "renamed away and back"
                                                               : "replaced by a fresh file") +
                         ", round " + std::to_string(round));
            bench.root = bench.dir / ("store-" + std::to_string(static_cast<int>(move)) + "-" +
                                      std::to_string(round));
            bench.install(one);
            const std::string lock = (bench.root / "updater.lock").string();
            const std::string away = (bench.root / "away.lock").string();
            std::atomic<bool> stop{false};
            std::thread mover([&] {
                while (!stop) {
                    if (move == Move::AwayAndBack) {
                        ::rename(lock.c_str(), away.c_str());
                        ::rename(away.c_str(), lock.c_str());
                    } else {
                        const int fd = ::open(away.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
                        if (fd >= 0) ::close(fd);
                        ::rename(away.c_str(), lock.c_str());
                    }
                }
            });
            int held[2][2], go[2];
            ASSERT_EQ(::pipe2(held[0], O_CLOEXEC), 0);
            ASSERT_EQ(::pipe2(held[1], O_CLOEXEC), 0);
            ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
            pid_t children[2];
            for (int i = 0; i < 2; ++i) {
                children[i] = ::fork();
                if (children[i] == 0) {
                    ::close(held[i][0]);
                    ::close(held[1 - i][0]);
                    ::close(held[1 - i][1]);
                    ::close(go[1]);
                    heldFd = held[i][1];
                    goFd = go[0];
                    posix::systemCalls().fstatat = pausingFstatat;
                    int code = OtherFailure;
                    try {
                        if (bench.install(*offered[i]).status == Status::Installed) code = Installed;
                    } catch (const update::Error& error) {
                        if (std::string_view(error.what()) == "file_open_or_lock") code = Locked;
                    } catch (...) {
                    }
                    ::_exit(code);
                }
            }
            ::close(held[0][1]);
            ::close(held[1][1]);
            ::close(go[0]);
            // each child either pauses holding the lock or ends (end of file)
            int paused = 0;
            for (int i = 0; i < 2; ++i) {
                char byte = 0;
                if (children[i] > 0 && ::read(held[i][0], &byte, 1) == 1) ++paused;
                ::close(held[i][0]);
            }
            stop = true;
            mover.join();
            ::close(go[1]);
            int exits[2] = {OtherFailure, OtherFailure};
            for (int i = 0; i < 2; ++i) {
                ASSERT_GT(children[i], 0);
                const int status = waitFor(children[i]);
                ASSERT_TRUE(WIFEXITED(status));
                exits[i] = WEXITSTATUS(status);
                EXPECT_TRUE(exits[i] == Installed || exits[i] == Locked)
                    << "child " << i << ": " << exits[i];
            }
            if (paused == 2) ++bothHeld;
            EXPECT_FALSE(exits[0] == Installed && exits[1] == Installed)
                << "both installs succeeded; both held the lock at once";
            const std::uint64_t active = bench.readActive().release;
            EXPECT_TRUE(active >= 1 && active <= 3) << active;
        }
        if (bothHeld > 0)
            std::cout << "note: both installs held the lock at once in " << bothHeld << " of "
                      << rounds << " rounds\n";
    }
}

// Installs run while a thread renames the stage's "data" directory away,
// puts a link to a directory outside the store in its place, and then puts it
// back (through a handle on the stage, so that a stage renamed into the
// releases meanwhile is restored as well), a few more times each round.
// Whether each install succeeds or fails, nothing reaches the outside
// directory and the store reads back.
TEST(StoreRace, StageDirectorySwappedForALinkWhileInstalling) {
    constexpr int rounds = 30;
    StoreFixture bench;
    const fs::path outside = bench.dir / "outside";
    writeFile(outside / "precious", "keep");
    Files files = StoreFixture::defaultFiles("2");
    for (int i = 0; i < 40; ++i)
        files["data/maps/m" + std::to_string(i)] = std::string(3000 + static_cast<std::size_t>(i), 'm');
    const Signed one = bench.release(1), two = bench.release(2, files);
    const std::string outsideText = outside.string();
    int installed = 0, swapped = 0;
    std::map<std::string, int> failures;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        bench.root = bench.dir / ("store-" + std::to_string(round));
        bench.install(one);
        const std::string rootText = bench.root.string();
        std::atomic<bool> stop{false};
        std::atomic<int> swaps{0};
        const int swapLimit = 1 + round / 3;
        std::thread swapper([&] {
            while (!stop && swaps < swapLimit) {
                DIR* listing = ::opendir(rootText.c_str());
                if (!listing) continue;
                int stage = -1;
                while (const dirent* entry = ::readdir(listing)) {
                    if (std::string_view(entry->d_name).starts_with(".stage-")) {
                        stage = ::openat(::dirfd(listing), entry->d_name,
                                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                        break;
                    }
                }
                ::closedir(listing);
                if (stage < 0) continue;
                if (::renameat(stage, "data", stage, "data.away") == 0) {
                    if (::symlinkat(outsideText.c_str(), stage, "data") == 0) ++swaps;
                    struct stat status {};
                    if (::fstatat(stage, "data", &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                        S_ISLNK(status.st_mode))
                        ::unlinkat(stage, "data", 0);
                    ::renameat2(stage, "data.away", stage, "data", RENAME_NOREPLACE);
                }
                ::close(stage);
            }
        });
        // a code, or the text of another exception
        std::string code;
        try {
            bench.install(two, bench.now + 5);
        } catch (const update::Error& error) {
            code = error.what();
        } catch (const std::exception& error) {
            code = std::string("exception: ") + error.what();
        }
        stop = true;
        swapper.join();
        swapped += swaps;
        if (code.empty())
            ++installed;
        else
            ++failures[code];
        std::vector<std::string> reached;
        for (const auto& entry : fs::directory_iterator(outside))
            reached.push_back(entry.path().filename());
        EXPECT_EQ(reached, std::vector<std::string>{"precious"}) << code;
        EXPECT_EQ(readFile(outside / "precious"), "keep");
        EXPECT_EQ(bench.readActive().release, code.empty() ? 2u : 1u) << code;
    }
    std::cout << "note: " << swapped << " swaps; " << installed << " installs succeeded";
    for (const auto& [code, count] : failures) std::cout << ", " << count << " failed " << code;
    std::cout << "\n";
}

}  // namespace
}  // namespace kelvaris::testing
#endif  // _WIN32
