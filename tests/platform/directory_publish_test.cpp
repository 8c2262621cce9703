// Publishing and the failures of the calls that write, on every system; the
// failures are made through the fault shim (faults.hpp).
#include <functional>

#include "platform/faults.hpp"
#include "platform/system.hpp"

namespace kelvaris::testing {
namespace {
using platform::Access;
using platform::Directory;
using platform::Existing;
using platform::File;
using platform::Missing;
using namespace faults;

// Links at the target: links_test.cpp.
TEST(Publish, Cases) {
    enum class Entry { Missing, File, Directory };
    struct Case {
        const char* name;
        Entry source;
        Entry target;
        bool other;  // into another directory
        Existing existing;
        const char* code;  // nullptr: moved
    };
    const Case cases[] = {
        {"file onto nothing", Entry::File, Entry::Missing, false, Existing::Refuse, nullptr},
        {"directory onto nothing", Entry::Directory, Entry::Missing, false, Existing::Refuse,
         nullptr},
        {"file into another directory", Entry::File, Entry::Missing, true, Existing::Refuse,
         nullptr},
        {"directory into another directory", Entry::Directory, Entry::Missing, true,
         Existing::Refuse, nullptr},
        // a read-only file is replaced (Windows replaces none by itself)
        {"replace a file", Entry::File, Entry::File, false, Existing::Replace, nullptr},
        {"replace a file in another directory", Entry::File, Entry::File, true, Existing::Replace,
         nullptr},
        // existing targets without replace, a directory even with it
        {"file onto file", Entry::File, Entry::File, false, Existing::Refuse,
         "publish_target_exists"},
        {"directory onto directory", Entry::Directory, Entry::Directory, false, Existing::Refuse,
         "publish_target_exists"},
        {"replace a directory", Entry::File, Entry::Directory, false, Existing::Replace,
         "publish_target_exists"},
        // nothing to publish
        {"missing source", Entry::Missing, Entry::Missing, false, Existing::Refuse,
         "publish_failed"},
        {"missing source, replace", Entry::Missing, Entry::Missing, false, Existing::Replace,
         "publish_failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const Directory held = Directory::open(dir.path(), Missing::Fail);
        const Directory target = held.child(c.other ? "other" : "", Missing::Create);
        const fs::path to = dir / (c.other ? "other/to" : "to");
        if (c.source == Entry::File) platform::writeNew(held, "from", "new", Access::Public);
        if (c.source == Entry::Directory)
            platform::writeNew(held.child("from", Missing::Create), "inside", "new",
                               Access::Public);
        if (c.target == Entry::File) platform::writeNew(target, "to", "old", Access::Public);
        if (c.target == Entry::Directory)
            platform::writeNew(target.child("to", Missing::Create), "inside", "old",
                               Access::Public);
        if (c.code) {
            EXPECT_CODE(held.publish("from", target, "to", c.existing), c.code);
            EXPECT_EQ(fs::exists(dir / "from"), c.source != Entry::Missing);
            if (c.target == Entry::File) {
                EXPECT_EQ(readFile(to), "old");
            }
            if (c.target == Entry::Directory) {
                EXPECT_EQ(readFile(to / "inside"), "old");
            }
            continue;
        }
        held.publish("from", target, "to", c.existing);
        EXPECT_FALSE(fs::exists(dir / "from"));
        EXPECT_EQ(readFile(c.source == Entry::Directory ? to / "inside" : to), "new");
        if (c.source == Entry::File) {
            EXPECT_TRUE(readOnlyFile(to));
        }
    }
}

// A failed flush of the target undoes the rename, so every name names what
// it named before; a failed undo is its own code and leaves the names as
// they are. Windows has no exchange of two names: after a replacing rename
// the old file is gone, and a failed flush cannot be undone.
TEST(Publish, FailedFlushIsUndone) {
    struct Case {
        const char* name;
        bool replacing;    // "state" holds "old" before
        bool undoRefused;  // the rename back fails too
        const char* code;
        const char* from;  // what "from" holds afterwards; nullptr: missing
        const char* to;    // what "state" holds afterwards; nullptr: missing
    };
    const Case cases[] = {
        {"onto nothing", false, false, "publish_failed", "new", nullptr},
        {"over a file", true, false, bySystem("publish_failed", "publish_undo_failed"),
         bySystem<const char*>("new", nullptr), bySystem("old", "new")},
        // the undo fails too
        {"onto nothing, undo refused", false, true, "publish_undo_failed", nullptr, "new"},
        {"over a file, undo refused", true, true, "publish_undo_failed",
         bySystem<const char*>("old", nullptr),
         "new"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const Directory held = Directory::open(dir.path(), Missing::Fail);
        if (c.replacing) platform::writeNew(held, "state", "old", Access::Public);
        platform::writeNew(held, "from", "new", Access::Public);
        Faults faults;
        Faults::failNext(Op::Flush, Why::Io);
        if (c.undoRefused) Faults::failNext(Op::Rename, Why::Denied, 1);
        EXPECT_CODE(held.publish("from", held, "state", Existing::Replace), c.code);
        EXPECT_EQ(Faults::calls(Op::Flush), 1);
        for (const auto& [name, bytes] : {std::pair{"from", c.from}, std::pair{"state", c.to}}) {
            SCOPED_TRACE(name);
            if (bytes)
                EXPECT_EQ(readFile(dir / name), bytes);
            else
                EXPECT_FALSE(fs::exists(dir / name));
        }
    }
    // A directory published onto nothing goes back whole.
    TempDir dir;
    const Directory held = Directory::open(dir.path(), Missing::Fail);
    platform::writeNew(held.child("from", Missing::Create), "inside", "x", Access::Private);
    Faults faults;
    Faults::failNext(Op::Flush, Why::Io);
    EXPECT_CODE(held.publish("from", held, "to", Existing::Refuse), "publish_failed");
    EXPECT_EQ(readFile(dir / "from/inside"), "x");
    EXPECT_FALSE(fs::exists(dir / "to"));
}

// A full volume is "disk_space" wherever something is written, in place of
// the call's own code; any other failure keeps that code. A failed write or
// flush is never retried, and the published file stays as it was.
TEST(FailedCalls, AreCodesAndNothingIsRetried) {
    // Each runs in a fresh directory holding "state" ("old").
    using Run = std::function<void(const Directory&)>;
    const Run newFile = [](const Directory& at) {
        platform::writeNew(at, "a", "xy", Access::Private);
    };
    const Run replaceState = [](const Directory& at) {
        platform::writeNew(at, "temp", "new", Access::Public);
        at.publish("temp", at, "state", Existing::Replace);
    };
    const Run publishFresh = [](const Directory& at) {
        platform::writeNew(at, "from", "x", Access::Public);
        at.publish("from", at, "fresh", Existing::Refuse);
    };
    const Run move = [](const Directory& at) {
        platform::writeNew(at, "from", "x", Access::Public);
        at.move("from", at.child("into", Missing::Create), "to");
    };
    const Run commit = [](const Directory& at) {
        const Directory releases = at.child("releases", Missing::Create);
        platform::Stage stage(at, ".stage-", "stage_exists");
        File file = stage.create("d/f", Access::Public);
        file.write("x");
        stage.finish(std::move(file));
        stage.commit(releases, "1-release");
    };
    struct Case {
        const char* name;
        Op op;
        Why why;
        int skip;  // calls of op that succeed first
        bool shortWrites;
        Run run;
        const char* code;
    };
    const Case cases[] = {
        // writes and flushes of a file
        {"write", Op::Write, Why::Full, 0, false, newFile, "disk_space"},
        {"write", Op::Write, Why::Quota, 0, false, newFile, "disk_space"},
        {"write", Op::Write, Why::Io, 0, false, newFile, "file_write"},
        {"second write after a short one", Op::Write, Why::Io, 1, true, newFile, "file_write"},
        {"second write after a short one", Op::Write, Why::Full, 1, true, newFile, "disk_space"},
        {"flush", Op::Flush, Why::Full, 0, false, newFile, "disk_space"},
        {"flush", Op::Flush, Why::Io, 0, false, newFile, "file_flush"},
        {"write of the replacement", Op::Write, Why::Io, 0, false, replaceState, "file_write"},
        {"flush of the replacement", Op::Flush, Why::Io, 0, false, replaceState, "file_flush"},
        // new files and directories
        {"new file", Op::Create, Why::Full, 0, false, newFile, "disk_space"},
        {"new file", Op::Create, Why::Quota, 0, false, newFile, "disk_space"},
        {"new file", Op::Create, Why::Denied, 0, false, newFile, "file_open_or_lock"},
        {"lock file", Op::Create, Why::Full, 0, false,
         [](const Directory& at) { File(at, "lock", File::Mode::Lock); }, "disk_space"},
        {"make directory", Op::Create, Why::Full, 0, false,
         [](const Directory& at) { at.makeDirectory("d"); }, "disk_space"},
        {"child level", Op::Create, Why::Full, 0, false,
         [](const Directory& at) { at.child("a/b", Missing::Create); }, "disk_space"},
        // renames and the flushes that make them durable
        {"replacing rename", Op::Rename, Why::Io, 0, false, replaceState, "publish_failed"},
        {"replacing rename", Op::Rename, Why::Denied, 0, false, replaceState, "publish_failed"},
        {"publish rename", Op::Rename, Why::Full, 0, false, publishFresh, "disk_space"},
        {"publish rename", Op::Rename, Why::Denied, 0, false, publishFresh, "publish_failed"},
        // after writeNew's own flush; the rename is undone
        {"publish flush", Op::Flush, Why::Full, 1, false, publishFresh, "disk_space"},
        {"publish flush", Op::Flush, Why::Io, 1, false, publishFresh, "publish_failed"},
        {"move", Op::Rename, Why::Full, 0, false, move, "disk_space"},
        {"move", Op::Rename, Why::Io, 0, false, move, "publish_failed"},
        {"directory flush", Op::Flush, Why::Full, 0, false,
         [](const Directory& at) { at.flush(); }, "disk_space"},
        {"directory flush", Op::Flush, Why::Io, 0, false,
         [](const Directory& at) { at.flush(); }, "file_flush"},
        {"commit flush", Op::Flush, Why::Full, 0, false, commit, "disk_space"},
        {"commit flush", Op::Flush, Why::Io, 0, false, commit, "file_flush"},
    };
    for (const Case& c : cases) {
        for (int spelling = 0; spelling < Faults::spellings(c.why); ++spelling) {
            SCOPED_TRACE(std::string(c.name) + ", " + Faults::spelled(c.why, spelling));
            TempDir dir;
            const Directory held = Directory::open(dir.path(), Missing::Fail);
            platform::writeNew(held, "state", "old", Access::Public);
            Faults faults;
            if (c.shortWrites) Faults::shortWrites();
            Faults::failNext(c.op, c.why, c.skip, spelling);
            EXPECT_CODE(c.run(held), c.code);
            if (c.op == Op::Write || c.op == Op::Flush) {
                EXPECT_EQ(Faults::calls(c.op), c.skip + 1);
            }
            EXPECT_EQ(readFile(dir / "state"), "old");
            EXPECT_TRUE(readOnlyFile(dir / "state"));
            EXPECT_FALSE(fs::exists(dir / "fresh"));
        }
    }
}

}  // namespace
}  // namespace kelvaris::testing
