// What only the POSIX layer has: FIFOs, exact modes, the kernel walk
// (openat2) and its fallback, races on names that the system calls leave
// open, interrupted calls, scripts started from their descriptor and the XDG
// folders, the SIGBUS handler of mapped files beside others, and which
// volumes a stage is flushed through as a whole. Calls are replaced through
// posix::SystemCalls directly.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "platform/posix/system_calls.hpp"
#include "platform/system.hpp"

namespace kelvaris::testing {
namespace {
namespace posix = update::platform::posix;
using platform::Access;
using platform::Directory;
using platform::File;
using platform::Kind;
using platform::Missing;
using Mode = File::Mode;

// Replaces calls for one test: the live ones are kept here, and restored at
// the end.
class Calls {
public:
    Calls() { saved() = posix::systemCalls(); }
    ~Calls() { posix::resetSystemCalls(); }
    Calls(const Calls&) = delete;
    Calls& operator=(const Calls&) = delete;
    static posix::SystemCalls& set() { return posix::systemCalls(); }
    // The calls as they were, for replacements that pass a call on.
    static const posix::SystemCalls& live() { return saved(); }

private:
    static posix::SystemCalls& saved() {
        static posix::SystemCalls calls{};
        return calls;
    }
};

int noOpenat2(int, const char*, open_how*, std::size_t) { return errno = ENOSYS, -1; }

ssize_t noGetrandom(void*, std::size_t, unsigned) { return errno = ENOSYS, -1; }
int noUrandom(const char* path, int flags, mode_t mode) {
    if (std::strcmp(path, "/dev/urandom") == 0) return errno = ENOENT, -1;
    return Calls::live().open(path, flags, mode);
}
ssize_t shortGetrandom(void* buffer, std::size_t size, unsigned flags) {
    return Calls::live().linuxGetrandom(buffer, std::min<std::size_t>(size, 5), flags);
}

// Without the kernel's random call the bytes come from /dev/urandom; with
// neither, "crypto_random". A call that answers fewer bytes is asked again.
TEST(PosixRandom, FallsBackToTheDeviceAndFailsWithoutEither) {
    struct Case {
        const char* what;
        ssize_t (*getrandom)(void*, std::size_t, unsigned);
        int (*open)(const char*, int, mode_t);
        const char* code;  // empty: 64 bytes drawn
    };
    const Case cases[] = {
        {"no getrandom", noGetrandom, nullptr, ""},
        {"nothing at all", noGetrandom, noUrandom, "crypto_random"},
        {"five bytes a call", shortGetrandom, noUrandom, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Calls calls;
        if (!Calls::live().linuxGetrandom && c.getrandom != noGetrandom) continue;
        Calls::set().linuxGetrandom = c.getrandom;
        if (c.open) Calls::set().open = c.open;
        std::vector<std::uint8_t> bytes(64, 0);
        EXPECT_EQ(codeOf([&] { platform::randomBytes(bytes); }), c.code);
        // every byte drawn: a zero is one in 256
        if (*c.code == '\0') {
            EXPECT_LT(std::count(bytes.begin(), bytes.end(), 0), 16);
        }
    }
}

// A FIFO is an entry of its own kind, and no open, of any kind, waits on it.
TEST(PosixFifo, IsNoRegularFileAndBlocksNoOpen) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(platform::probe(dir / "fifo"), Kind::Other);
    EXPECT_TRUE(platform::present(dir / "fifo"));
    EXPECT_NO_THROW(platform::noLink(dir / "fifo"));
    const Directory held = Directory::open(dir.path(), Missing::Fail);
    EXPECT_EQ(held.kind("fifo"), Kind::Other);
    for (const Mode mode : {Mode::Read, Mode::Lock, Mode::Append}) {
        SCOPED_TRACE(int(mode));
        EXPECT_CODE(File(dir / "fifo", mode), "not_regular_file");
        EXPECT_CODE(File(held, "fifo", mode), "not_regular_file");
    }
    EXPECT_CODE(File::input(dir / "fifo"), "not_regular_file");
}

// Modes are exact whatever the umask: directories made by a walk 0700, files
// as their access kind says.
// A process without a descriptor left is told so by the system's own error
// (the programs' "filesystem_or_runtime"), never as a fault of the directory
// or the file it was opening.
TEST(PosixLimits, NoDescriptorLeftIsTheSystemsError) {
    TempDir dir;
    fs::create_directories(dir / "a/b");
    writeFile(dir / "a/f", "x");
    const Directory held = Directory::open(dir.path(), Missing::Fail);
    struct Case {
        const char* name;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"a directory chain", [&] { Directory::open(dir / "a/b", Missing::Fail); }},
        {"a level below a held directory",
         [&] { held.child("a/b", Missing::Fail); }},
        {"a file", [&] { File(dir / "a/f", Mode::Read); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        posix::SystemCalls& calls = posix::systemCalls();
        calls.open = [](const char*, int, mode_t) { return errno = EMFILE, -1; };
        calls.openat = [](int, const char*, int, mode_t) { return errno = EMFILE, -1; };
        calls.linuxOpenat2 = [](int, const char*, open_how*, std::size_t) {
            return errno = EMFILE, -1;
        };
        try {
            c.call();
            ADD_FAILURE() << "opened without a descriptor";
        } catch (const fs::filesystem_error& error) {
            EXPECT_EQ(error.code(), std::errc::too_many_files_open);
        } catch (const std::exception& error) {
            ADD_FAILURE() << "failed as " << error.what();
        }
        posix::resetSystemCalls();
    }
}

TEST(PosixModes, ExactWhateverTheUmask) {
    for (mode_t mask : {mode_t{077}, mode_t{000}, mode_t{022}}) {
        SCOPED_TRACE(mask);
        TempDir dir;
        mode_t previous = ::umask(mask);
        const Directory b = Directory::open(dir / "a/b", Missing::Create);
        platform::writeNew(b, "data", "d", Access::Public);
        platform::writeNew(b, "run", "r", Access::Program);
        platform::writeNew(b, "own", "o", Access::Private);
        b.makeDirectory("served", Access::Public);
        ::umask(previous);
        auto mode = [&](const char* name) {
            struct stat status {};
            EXPECT_EQ(::lstat((dir / name).c_str(), &status), 0);
            return status.st_mode & 07777;
        };
        EXPECT_EQ(mode("a"), 0700u);
        EXPECT_EQ(mode("a/b"), 0700u);
        EXPECT_EQ(mode("a/b/data"), 0444u);
        EXPECT_EQ(mode("a/b/run"), 0555u);
        EXPECT_EQ(mode("a/b/own"), 0600u);
        EXPECT_EQ(mode("a/b/served"), 0755u);
    }
}

// On a kernel without openat2 the level-by-level walk gives the answers of
// the shared tests (paths_test.cpp, links_test.cpp).
TEST(PosixChain, WithoutOpenat2TheLevelWalkAnswersTheSame) {
    struct Case {
        const char* name;
        const char* target;  // below the temporary directory
        Missing missing;
        const char* code;    // nullptr: succeeds
        const char* absent;  // must not exist afterwards, if set
    };
    const Case cases[] = {
        {"existing", "real/inner", Missing::Fail, nullptr, nullptr},
        {"trailing separator", "real/inner/", Missing::Fail, nullptr, nullptr},
        {"create nested", "new/a/b", Missing::Create, nullptr, nullptr},
        {"missing, no create", "new/a/b", Missing::Fail, "directory_missing", "new"},
        {"file in chain", "file/a", Missing::Create, "not_directory", nullptr},
        {"file at end", "file", Missing::Fail, "not_directory", nullptr},
        // links at any level, a dangling link
        {"link in chain", "link/inner", Missing::Fail, "reparse_point", nullptr},
        {"link at end", "link", Missing::Create, "reparse_point", nullptr},
        {"dangling link", "dangling/a", Missing::Create, "reparse_point", "elsewhere"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Calls calls;
        Calls::set().linuxOpenat2 = noOpenat2;
        TempDir dir;
        fs::create_directories(dir / "real/inner");
        writeFile(dir / "file", "x");
        fs::create_directory_symlink(dir / "real", dir / "link");
        fs::create_symlink(dir / "elsewhere", dir / "dangling");
        const fs::path target = dir / c.target;
        if (c.code) {
            EXPECT_CODE(Directory::open(target, c.missing), c.code);
        } else {
            EXPECT_NO_THROW(Directory::open(target, c.missing));
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(target)));
        }
        if (c.absent) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(dir / c.absent)));
        }
    }
}

// Another thread making the same chain takes a level between the look and the
// mkdir: a directory made meanwhile passes, anything else is judged as found.
TEST(PosixChain, LevelMadeMeanwhile) {
    static bool madeAFile;
    static fs::path made;
    for (bool file : {false, true}) {
        SCOPED_TRACE(file ? "a file made meanwhile" : "a directory made meanwhile");
        madeAFile = file;
        TempDir dir;
        made = dir / "a";
        Calls calls;
        Calls::set().linuxOpenat2 = noOpenat2;
        Calls::set().mkdirat = [](int, const char*, mode_t mode) {
            if (madeAFile)
                writeFile(made, "");
            else
                ::mkdir(made.c_str(), mode);
            return errno = EEXIST, -1;
        };
        if (file)
            EXPECT_CODE(Directory::open(dir / "a", Missing::Create), "not_directory");
        else
            EXPECT_NO_THROW(Directory::open(dir / "a", Missing::Create));
    }
}

// The lock is held on the name: a lock file renamed away (or replaced) while
// the lock was being taken guards nothing, and the open fails. (On Windows
// nobody renames a file held without delete sharing.)
TEST(PosixLock, FailsWhenItsNameMovedMeanwhile) {
    static fs::path lock, away;
    static bool replace;
    for (bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "replaced" : "renamed away");
        TempDir dir;
        lock = dir / "lock";
        away = dir / "away";
        replace = replaced;
        Calls calls;
        Calls::set().flock = [](int fd, int operation) {
            fs::rename(lock, away);
            if (replace) writeFile(lock, "");
            return Calls::live().flock(fd, operation);
        };
        EXPECT_CODE(File(lock, Mode::Lock), "file_open_or_lock");
    }
}

TEST(PosixCalls, InterruptedCallsAreRepeated) {
    TempDir dir;
    writeFile(dir / "f", "content");
    static int opens, reads;
    opens = reads = 0;
    Calls calls;
    Calls::set().openat = [](int dirFd, const char* path, int flags, mode_t mode) {
        if (opens++ == 0) return errno = EINTR, -1;
        return Calls::live().openat(dirFd, path, flags, mode);
    };
    Calls::set().read = [](int fd, void* buffer, std::size_t count) -> ssize_t {
        if (reads++ == 0) return errno = EINTR, -1;
        return Calls::live().read(fd, buffer, count);
    };
    EXPECT_EQ(platform::readSmall(dir / "f", 64), "content");
    EXPECT_EQ(opens, 2);
    EXPECT_GE(reads, 2);
}

// A directory swapped for a link after the removal's check is refused by the
// descriptor-relative open and never entered.
TEST(PosixRemoval, LinkPlantedAfterTheCheckIsNotFollowed) {
    TempDir dir;
    writeFile(dir / "tree/top", "1");
    writeFile(dir / "tree/victim/inner", "3");
    writeFile(dir / "outside/precious", "keep");
    static fs::path victim, outside, moved;
    static int opens;
    victim = dir / "tree/victim";
    outside = dir / "outside";
    moved = dir / "moved";
    opens = 0;
    Calls calls;
    Calls::set().openat = [](int dirFd, const char* path, int flags, mode_t mode) {
        // the first open of "victim" belongs to the check, the second to the removal
        if (std::strcmp(path, "victim") == 0 && ++opens == 2) {
            fs::rename(victim, moved);
            fs::create_directory_symlink(outside, victim);
        }
        return Calls::live().openat(dirFd, path, flags, mode);
    };
    const Directory d = Directory::open(dir.path(), Missing::Fail);
    EXPECT_FALSE(d.removeTree("tree"));
    EXPECT_EQ(opens, 2);
    EXPECT_EQ(readFile(dir / "outside/precious"), "keep");
    EXPECT_TRUE(fs::is_symlink(victim));
}

// A script is started from its open descriptor, which its interpreter reads
// by a /dev/fd name, with no argument; a descriptor held open here does not
// reach it.
TEST(PosixRunAndWait, AScriptStartsFromItsDescriptorAlone) {
    TempDir dir;
    const fs::path work = dir / "release dir";
    placeClient(work / "client");
    const platform::File held(dir / "held-open", Mode::Lock);
    const Directory release = Directory::open(work, Missing::Fail);
    const File client(release, "client", Mode::Read);
    EXPECT_EQ(platform::runAndWait(client, release, work / "client"), 0);
    const std::string report = readFile(work / "command-line");
    EXPECT_EQ(report.rfind("0:/dev/fd/", 0), 0u) << report;
    EXPECT_EQ(report.find("held-open"), std::string::npos) << report;
}

// The program started is the file that was opened: another file renamed
// over its name, before or while it starts, never runs.
TEST(PosixRunAndWait, StartsTheOpenedFileWhateverHappensToItsName) {
    TempDir dir;
    const fs::path program = dir / "client";
    const std::string ran = (dir / "ran").string();
    writeFile(dir / "impostor", "#!/bin/sh\necho impostor >> '" + ran + "'\n");
    fs::permissions(dir / "impostor", fs::perms(0755));
    const Directory here = Directory::open(dir.path(), Missing::Fail);
    constexpr int rounds = 40;
    for (int round = 0; round < rounds; ++round) {
        fs::remove(program);
        writeFile(program, "#!/bin/sh\necho verified >> '" + ran + "'\n");
        fs::permissions(program, fs::perms(0755));
        const File client(program, Mode::Read);
        std::atomic<bool> stop{false};
        std::thread swapper([&] {
            // a copy of the impostor renamed over the name, again and again
            for (int i = 0; !stop && i < 10000; ++i) {
                fs::copy_file(dir / "impostor", dir / "swap", fs::copy_options::overwrite_existing);
                fs::rename(dir / "swap", program);
            }
        });
        EXPECT_EQ(platform::runAndWait(client, here, program), 0);
        stop = true;
        swapper.join();
    }
    const std::string lines = readFile(dir / "ran");
    EXPECT_EQ(lines.find("impostor"), std::string::npos);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), rounds);
}

// Restores one environment variable when it goes out of scope.
class EnvironmentVariable {
public:
    EnvironmentVariable(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~EnvironmentVariable() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(PosixLocalDataFolder, FromTheEnvironment) {
    struct Case {
        const char* xdg;
        const char* home;
        const char* expected;  // nullptr: from the password database
    };
    const Case cases[] = {
        {"/data/home", "/home/u", "/data/home"},
        // a relative or empty XDG_DATA_HOME is ignored
        {"relative/data", "/home/u", "/home/u/.local/share"},
        {"", "/home/u", "/home/u/.local/share"},
        {nullptr, "/home/u", "/home/u/.local/share"},
        {nullptr, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.xdg ? c.xdg : "(unset)") + " " + (c.home ? c.home : "(unset)"));
        EnvironmentVariable xdg("XDG_DATA_HOME", c.xdg);
        EnvironmentVariable home("HOME", c.home);
        std::optional<fs::path> folder = platform::localDataFolder();
        ASSERT_TRUE(folder.has_value());
        if (c.expected) {
            EXPECT_EQ(*folder, fs::path(c.expected));
        } else {
            EXPECT_TRUE(folder->is_absolute());
            EXPECT_EQ(folder->filename(), "share");
        }
    }
}

// The guard of mapped files takes only a page fault inside a guard: a fault
// outside one, or a SIGBUS another process sends, goes to the handler that
// was there before (or ends the process, as it did without the guard). Each
// case runs in a fresh process, whose first guard installs the handler.
TEST(PosixMappingGuard, OnlyFaultsInsideAGuardAreItsOwn) {
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    enum class Event { FaultInside, FaultOutside, SentInside };
    struct Case {
        const char* name;
        bool earlierHandler;  // one that exits 3, installed before the guard's
        Event event;
        int exitCode;  // -1: ended by SIGBUS
    };
    const Case cases[] = {
        {"a fault inside a guard", true, Event::FaultInside, 0},
        {"a fault outside a guard, a handler before", true, Event::FaultOutside, 3},
        {"a fault outside a guard, no handler before", false, Event::FaultOutside, -1},
        {"a signal sent inside a guard", true, Event::SentInside, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = [&] {
            if (c.earlierHandler) {
                struct sigaction action {};
                action.sa_handler = [](int) { _exit(3); };
                sigemptyset(&action.sa_mask);
                sigaction(SIGBUS, &action, nullptr);
            }
            auto nothing = []() noexcept {};
            platform::Mapping::guard(nothing);  // the guard's handler is in place
            writeFile(dir / "mapped", std::string(65536 * 2, 'm'));
            const File file(dir / "mapped", Mode::Read);
            const platform::Mapping mapping = platform::Mapping::read(file);
            fs::resize_file(dir / "mapped", 0);
            volatile const std::uint8_t* const byte = mapping.bytes().data() + 65536;
            int seen = 0;
            auto read = [&]() noexcept { seen = *byte; };
            auto send = []() noexcept { raise(SIGBUS); };
            switch (c.event) {
                case Event::FaultInside:
                    try {
                        platform::Mapping::guard(read);
                    } catch (const update::Error& error) {
                        _exit(std::string(error.what()) == "file_map" ? 0 : 1);
                    }
                    break;
                case Event::FaultOutside:
                    seen = *byte;
                    break;
                case Event::SentInside:
                    platform::Mapping::guard(send);
                    break;
            }
            _exit(seen == 'm' ? 4 : 5);  // never: the access faulted
        };
        EXPECT_EXIT(run(), [&](int status) {
            return c.exitCode < 0 ? WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS
                                  : WIFEXITED(status) && WEXITSTATUS(status) == c.exitCode;
        }, "");
    }
    GTEST_FLAG_SET(death_test_style, style);
}
#ifdef __linux__
// A stage of many written files is flushed by one syncfs only on a file
// system known to honour it; anywhere else (a FUSE file system, whose syncfs
// returns 0 and flushes nothing, or a type that cannot be read) each of its
// files is flushed on its own.
TEST(PosixStage, VolumeFlushOnlyWhereTheFileSystemHonoursIt) {
    static long type;  // what fstatfs answers; 0: it fails
    static std::atomic<int> syncfsCalls, fsyncCalls;
    struct Case {
        const char* name;
        long type;
        int files;
        bool volumeFlush;
    };
    const Case cases[] = {
        // known types, above and at the limit of file-by-file flushes
        {"ext4, many files", EXT4_SUPER_MAGIC, 130, true},
        {"xfs, many files", XFS_SUPER_MAGIC, 130, true},
        {"ext4, 128 files", EXT4_SUPER_MAGIC, 128, false},
        // anything else: every file flushed
        {"fuse, many files", FUSE_SUPER_MAGIC, 130, false},
        {"nfs, many files", NFS_SUPER_MAGIC, 130, false},
        {"type unreadable, many files", 0, 130, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Calls calls;
        type = c.type;
        syncfsCalls = 0;
        fsyncCalls = 0;
        Calls::set().linuxFstatfs = [](int, struct statfs* status) {
            if (type == 0) return errno = EIO, -1;
            *status = {};
            status->f_type = type;
            return 0;
        };
        Calls::set().linuxSyncfs = [](int fd) { return ++syncfsCalls, Calls::live().linuxSyncfs(fd); };
        Calls::set().fsync = [](int fd) { return ++fsyncCalls, Calls::live().fsync(fd); };
        TempDir dir;
        const Directory held = Directory::open(dir.path(), Missing::Fail);
        {
            platform::Stage stage(held, ".stage-", "stage_exists");
            for (int i = 0; i < c.files; ++i) {
                File file = stage.create("data/" + std::to_string(i), Access::Public);
                file.write(std::to_string(i));
                stage.finish(std::move(file));
            }
            stage.commit(held, "release");
        }
        EXPECT_EQ(readFile(dir / "release/data/7"), "7");
        EXPECT_EQ(syncfsCalls, c.volumeFlush ? 1 : 0);
        // file by file: every file, its directory, the stage and the target
        if (c.volumeFlush) EXPECT_LT(fsyncCalls, c.files);
        else EXPECT_EQ(fsyncCalls, c.files + 3);
    }
}
#endif

}  // namespace
}  // namespace kelvaris::testing
