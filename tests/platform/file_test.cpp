// The owning file handle, small files and publishing, on real files.
// The POSIX layer's own tests; the Windows layer has windows_test.cpp.
#ifndef _WIN32
#include <sys/stat.h>

#include <optional>

#include "platform/fault_injection.hpp"
#include "support/test_support.hpp"

namespace kelvaris::testing {
namespace {
using update::platform::Existing;
using update::platform::Missing;

using Mode = platform::File::Mode;
using platform::Access;
using platform::Directory;

TEST(File, OpenModes) {
    TempDir dir;
    writeFile(dir / "file", "keep");
    fs::create_directory(dir / "sub");
    fs::create_symlink(dir / "file", dir / "link");
    fs::create_symlink(dir / "target-of-dangling", dir / "dangling");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);

    struct Case {
        const char* name;
        Mode mode;
        const char* code;  // nullptr: opens
    };
    const Case cases[] = {
        {"file", Mode::Read, nullptr},
        {"file", Mode::Lock, nullptr},
        {"fresh", Mode::Lock, nullptr},
        {"fresh-new", Mode::New, nullptr},
        // a missing file to read, an existing file to create
        {"missing", Mode::Read, "file_open_or_lock"},
        {"file", Mode::New, "file_open_or_lock"},
        {"dangling", Mode::New, "file_open_or_lock"},
        // links are opened as themselves and refused, never followed
        {"link", Mode::Read, "not_regular_file"},
        {"link", Mode::Lock, "not_regular_file"},
        {"dangling", Mode::Lock, "not_regular_file"},
        // a FIFO must not block the open; a directory is no regular file
        {"fifo", Mode::Read, "not_regular_file"},
        {"fifo", Mode::Lock, "not_regular_file"},
        {"sub", Mode::Read, "not_regular_file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " mode " + std::to_string(int(c.mode)));
        if (c.code)
            EXPECT_CODE(platform::File(dir / c.name, c.mode), c.code);
        else
            EXPECT_NO_THROW(platform::File(dir / c.name, c.mode));
    }
    EXPECT_EQ(readFile(dir / "file"), "keep");
    EXPECT_FALSE(fs::exists(dir / "target-of-dangling"));
}

TEST(File, LockIsExclusiveWithinTheProcess) {
    TempDir dir;
    std::optional<platform::File> first(std::in_place, dir / "lock", Mode::Lock);
    EXPECT_CODE(platform::File(dir / "lock", Mode::Lock), "file_open_or_lock");
    first.reset();
    EXPECT_NO_THROW(platform::File(dir / "lock", Mode::Lock));
    // moving the handle keeps the lock; the moved-from File releases nothing
    platform::File held(dir / "lock", Mode::Lock);
    platform::File moved(std::move(held));
    EXPECT_CODE(platform::File(dir / "lock", Mode::Lock), "file_open_or_lock");
}

// The lock is held on the name: a lock file renamed away (or replaced) while
// the lock was being taken guards nothing, and the open fails.
TEST(File, LockFailsWhenItsNameMovedMeanwhile) {
    static fs::path lock, away;
    for (bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "replaced" : "renamed away");
        TempDir dir;
        lock = dir / "lock";
        away = dir / "away";
        static bool replace;
        replace = replaced;
        FaultInjection faults;
        posix::systemCalls().flock = [](int fd, int operation) {
            fs::rename(lock, away);
            if (replace) writeFile(lock, "");
            return FaultInjection::live().flock(fd, operation);
        };
        EXPECT_CODE(platform::File(lock, Mode::Lock), "file_open_or_lock");
    }
}

// A command's input: links are followed, but only a regular file opens, and a
// FIFO never blocks.
TEST(File, InputOpensOnlyRegularFiles) {
    TempDir dir;
    writeFile(dir / "file", "bytes");
    fs::create_directory(dir / "sub");
    fs::create_symlink(dir / "file", dir / "link");
    fs::create_directory_symlink(dir / "sub", dir / "dirlink");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    struct Case {
        const char* name;
        const char* code;  // nullptr: opens
    };
    const Case cases[] = {
        {"file", nullptr},
        {"link", nullptr},
        {"missing", "file_open_or_lock"},
        {"sub", "not_regular_file"},
        {"dirlink", "not_regular_file"},
        {"fifo", "not_regular_file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.code) {
            EXPECT_CODE(platform::File::input(dir / c.name), c.code);
        } else {
            platform::File file = platform::File::input(dir / c.name);
            EXPECT_EQ(platform::readSmall(file, 64), "bytes");
        }
    }
}

TEST(File, ReadSmallLimits) {
    struct Case {
        std::size_t size;
        std::uint64_t limit;
        bool fits;
    };
    const Case cases[] = {
        {64, 64, true},
        {65, 64, false},
        {300, 256, false},
        {0, 64, true},
        // several 4096-byte chunks
        {10000, 10000, true},
        {10001, 10000, false},
        {0, 0, true},
        {1, 0, false},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes, limit " + std::to_string(c.limit));
        std::string bytes(c.size, 'z');
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = char('a' + i % 26);
        fs::path path = dir / ("f" + std::to_string(c.size) + "-" + std::to_string(c.limit));
        writeFile(path, bytes);
        if (c.fits)
            EXPECT_EQ(platform::readSmall(path, c.limit), bytes);
        else
            EXPECT_CODE(platform::readSmall(path, c.limit), "file_limit");
    }
}

TEST(Publish, Cases) {
    enum class Target { Missing, File, Directory, Link, DanglingLink };
    struct Case {
        const char* name;
        bool sourceIsDirectory;
        Target target;
        Existing replace;
        const char* code;  // nullptr: moved
    };
    const Case cases[] = {
        {"file onto nothing", false, Target::Missing, Existing::Refuse, nullptr},
        {"directory onto nothing", true, Target::Missing, Existing::Refuse, nullptr},
        {"replace a file", false, Target::File, Existing::Replace, nullptr},
        // existing targets without replace, a directory even with it
        {"file onto file", false, Target::File, Existing::Refuse, "publish_target_exists"},
        {"directory onto directory", true, Target::Directory, Existing::Refuse, "publish_target_exists"},
        {"replace a directory", false, Target::Directory, Existing::Replace, "publish_target_exists"},
        // a link at the target, whatever replace is
        {"onto link", false, Target::Link, Existing::Refuse, "reparse_point"},
        {"replace a link", false, Target::Link, Existing::Replace, "reparse_point"},
        {"replace a dangling link", false, Target::DanglingLink, Existing::Replace, "reparse_point"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::path from = dir / "from", to = dir / "to";
        if (c.sourceIsDirectory)
            writeFile(from / "inside", "new");
        else
            writeFile(from, "new");
        writeFile(dir / "other", "old");
        switch (c.target) {
            case Target::Missing:
                break;
            case Target::File:
                writeFile(to, "old");
                break;
            case Target::Directory:
                writeFile(to / "inside", "old");
                break;
            case Target::Link:
                fs::create_symlink(dir / "other", to);
                break;
            case Target::DanglingLink:
                fs::create_symlink(dir / "nowhere", to);
                break;
        }
        const Directory d = Directory::open(dir.path(), Missing::Fail);
        if (c.code) {
            EXPECT_CODE(d.publish("from", d, "to", c.replace), c.code);
            EXPECT_TRUE(fs::exists(from));
            EXPECT_EQ(readFile(dir / "other"), "old");
            continue;
        }
        d.publish("from", d, "to", c.replace);
        EXPECT_FALSE(fs::exists(from));
        EXPECT_EQ(readFile(c.sourceIsDirectory ? to / "inside" : to), "new");
    }
}

TEST(Publish, MissingSourceFails) {
    TempDir dir;
    const Directory d = Directory::open(dir.path(), Missing::Fail);
    EXPECT_CODE(d.publish("nothing", d, "to", Existing::Refuse), "publish_failed");
    EXPECT_CODE(d.publish("nothing", d, "to", Existing::Replace), "publish_failed");
}

// Failures of the system calls become codes; a failed flush is not retried.
TEST(InjectedFailures, WriteNewAndPublish) {
    struct Case {
        const char* name;
        Trigger* trigger;
        int failAt;
        int error;
        const char* code;
    };
    const Case cases[] = {
        {"data write", &FaultInjection::write, 0, EIO, "file_write"},
        // a full disk is told apart from a failing one
        {"data write on a full disk", &FaultInjection::write, 0, ENOSPC, "disk_space"},
        {"data write over the quota", &FaultInjection::write, 0, EDQUOT, "disk_space"},
        {"file fsync on a full disk", &FaultInjection::fsync, 0, ENOSPC, "disk_space"},
        {"second write after a short one", &FaultInjection::write, 1, EIO, "file_write"},
        {"file fsync", &FaultInjection::fsync, 0, EIO, "file_flush"},
        // replacing the file is an exchange of names; its undo restores the old
        {"rename", &FaultInjection::renameat2, 0, EIO, "publish_failed"},
        {"directory fsync", &FaultInjection::fsync, 1, EIO, "publish_failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        writeFile(dir / "state", "old");
        FaultInjection faults;
        c.trigger->failAt = c.failAt;
        c.trigger->error = c.error;
        // the first write call is cut short, so writing takes two calls
        if (c.failAt == 1 && c.trigger == &FaultInjection::write) {
            posix::systemCalls().write = [](int fd, const void* buffer,
                                            std::size_t count) -> ssize_t {
                if (FaultInjection::write.fire()) return errno = FaultInjection::write.error, -1;
                return ::write(fd, buffer, count > 1 ? 1 : count);
            };
        }
        EXPECT_CODE(
            {
                const Directory d = Directory::open(dir.path(), Missing::Fail);
                platform::writeNew(d, "temp", "new", Access::Public);
                d.publish("temp", d, "state", Existing::Replace);
            },
            c.code);
        // the failing call was the last of its kind: nothing is retried
        EXPECT_EQ(c.trigger->calls, c.failAt + 1);
        EXPECT_EQ(readFile(dir / "state"), "old");
    }
}

// A failed directory flush undoes the rename: a published directory goes back.
TEST(InjectedFailures, DirectoryFlushUndoesARename) {
    for (Existing replace : {Existing::Refuse, Existing::Replace}) {
        SCOPED_TRACE(replace == Existing::Replace ? "replace" : "refuse");
        TempDir dir;
        writeFile(dir / "from/inside", "x");
        FaultInjection faults;
        FaultInjection::fsync = {0, EIO};
        const Directory d = Directory::open(dir.path(), Missing::Fail);
        EXPECT_CODE(d.publish("from", d, "to", replace), "publish_failed");
        EXPECT_EQ(readFile(dir / "from/inside"), "x");
        EXPECT_FALSE(fs::exists(dir / "to"));
    }
}

// When the undo of a replacing publish fails too, the failure says so and
// both names are left as they are: the new file under the final name, the
// old one under the temporary name.
TEST(InjectedFailures, FailedUndoIsItsOwnCode) {
    TempDir dir;
    writeFile(dir / "state", "old");
    writeFile(dir / "temp", "new");
    FaultInjection faults;
    FaultInjection::fsync = {0, EIO};
    FaultInjection::renameat2 = {1, EIO};
    const Directory d = Directory::open(dir.path(), Missing::Fail);
    EXPECT_CODE(d.publish("temp", d, "state", Existing::Replace), "publish_undo_failed");
    EXPECT_EQ(readFile(dir / "state"), "new");
    EXPECT_EQ(readFile(dir / "temp"), "old");
}

TEST(InjectedFailures, InterruptedCallsAreRepeated) {
    TempDir dir;
    writeFile(dir / "f", "content");
    FaultInjection faults;
    FaultInjection::read = {0, EINTR};
    FaultInjection::open = {0, EINTR};
    EXPECT_EQ(platform::readSmall(dir / "f", 64), "content");
    EXPECT_EQ(FaultInjection::open.calls, 2);
}

}  // namespace
}  // namespace kelvaris::testing

#endif  // _WIN32
