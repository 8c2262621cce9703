// Moves between held directories, free space and the locks of a directory,
// on every system. What Windows' sharing modes add (a locked directory cannot
// be renamed): windows/windows_test.cpp.
#include "platform/system.hpp"

namespace kelvaris::testing {
namespace {
using platform::Access;
using platform::Directory;
using platform::Missing;

// No replace, no flush; the codes of publish.
TEST(Directory, MoveAndFreeSpace) {
    struct Case {
        const char* name;
        const char* from;
        const char* to;  // in "other"
        const char* code;  // nullptr: moved
    };
    const Case cases[] = {
        {"a file", "a", "b", nullptr},
        // a directory moves with what it holds
        {"a directory", "tree", "tree", nullptr},
        // a taken name is never replaced; nothing to move
        {"onto a file", "a", "taken", "publish_target_exists"},
        {"onto a directory", "tree", "taken-tree", "publish_target_exists"},
        {"a missing entry", "missing", "b", "publish_failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const Directory held = Directory::open(dir.path(), Missing::Fail);
        const Directory other = held.child("other", Missing::Create);
        platform::writeNew(held, "a", "alpha", Access::Public);
        platform::writeNew(held.child("tree/deep", Missing::Create), "f", "f", Access::Private);
        platform::writeNew(other, "taken", "t", Access::Private);
        other.child("taken-tree", Missing::Create);
        if (c.code) {
            EXPECT_CODE(held.move(c.from, other, c.to), c.code);
            EXPECT_EQ(readFile(dir / "a"), "alpha");
            EXPECT_EQ(readFile(dir / "tree/deep/f"), "f");
        } else {
            held.move(c.from, other, c.to);
            EXPECT_FALSE(fs::exists(dir / c.from));
        }
        EXPECT_EQ(readFile(dir / "other/taken"), "t");
    }
    TempDir dir;
    const Directory held = Directory::open(dir.path(), Missing::Fail);
    platform::writeNew(held, "a", "alpha", Access::Public);
    held.move("a", held.child("other", Missing::Create), "b");
    EXPECT_EQ(readFile(dir / "other/b"), "alpha");
    const std::uint64_t free = held.freeBytes();
    EXPECT_GT(free, 0u);
    EXPECT_EQ(free % 512, 0u);  // whole sectors
}

// A second taker through another handle fails at once; work inside the
// directory goes on; the lock ends with the Directory. (Between processes:
// tests/store/process_test.cpp.)
TEST(Directory, LockExclusiveExcludesEveryOtherTaker) {
    TempDir dir;
    const fs::path path = dir / "store";
    fs::create_directory(path);
    {
        const Directory first = Directory::open(path, Missing::Fail);
        first.lockExclusive();
        const Directory second = Directory::open(path, Missing::Fail);
        EXPECT_CODE(second.lockExclusive(), "file_open_or_lock");
        EXPECT_CODE(second.lockShared(), "file_open_or_lock");
        platform::writeNew(first, "inside", "i", Access::Private);
        first.move("inside", first, "renamed");
        EXPECT_EQ(readFile(path / "renamed"), "i");
    }
    EXPECT_NO_THROW(Directory::open(path, Missing::Fail).lockExclusive());
}

// Shared locks coexist; while one is held nobody locks the directory
// exclusively, and while an exclusive lock is held none is taken. Work
// inside goes on (making, renaming and removing entries). Each ends with its
// Directory.
TEST(Directory, LockSharedExcludesOnlyTheExclusiveLock) {
    TempDir dir;
    const Directory parent = Directory::open(dir.path(), Missing::Fail);
    const fs::path path = dir / "release";
    fs::create_directory(path);
    {
        const Directory first = Directory::open(path, Missing::Fail);
        const Directory second = Directory::open(path, Missing::Fail);
        first.lockShared();
        EXPECT_NO_THROW(second.lockShared());
        EXPECT_NO_THROW(first.lockShared());  // held once through this handle
        EXPECT_CODE(Directory::open(path, Missing::Fail).lockExclusive(), "file_open_or_lock");
        EXPECT_CODE(first.lockExclusive(), "file_open_or_lock");
        platform::writeNew(first, "inside", "i", Access::Public);
        platform::writeNew(first.child("sub", Missing::Create), "gone", "g", Access::Public);
        first.move("inside", parent, "out");
        parent.move("out", first, "inside");
        first.removeFile("sub/gone");
        EXPECT_TRUE(first.removeTree("sub"));
        EXPECT_EQ(first.kind("sub"), platform::Kind::Missing);
        EXPECT_EQ(readFile(path / "inside"), "i");
    }
    {
        const Directory exclusive = Directory::open(path, Missing::Fail);
        exclusive.lockExclusive();
        EXPECT_CODE(Directory::open(path, Missing::Fail).lockShared(), "file_open_or_lock");
    }
    EXPECT_NO_THROW(Directory::open(path, Missing::Fail).lockShared());
    EXPECT_NO_THROW(Directory::open(path, Missing::Fail).lockExclusive());
}

}  // namespace
}  // namespace kelvaris::testing
