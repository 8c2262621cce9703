// The owning file handle and small files, on real files, on every system.
#include <optional>

#include "platform/faults.hpp"
#include "platform/system.hpp"

namespace kelvaris::testing {
namespace {
using platform::Access;
using platform::Directory;
using platform::File;
using platform::Missing;
using Mode = File::Mode;
using namespace faults;

// Each open by its path and relative to a held directory.
enum class Route { Path, Held };
constexpr Route routes[] = {Route::Path, Route::Held};
const char* nameOf(Route route) { return route == Route::Path ? "by path" : "held"; }

File openBy(Route route, const fs::path& dir, const char* name, Mode mode,
            Access access = Access::Private) {
    if (route == Route::Path) return File(dir / name, mode, access);
    return File(Directory::open(dir, Missing::Fail), name, mode, access);
}

// Links: links_test.cpp; a FIFO: posix/posix_test.cpp; sharing between
// opens: windows/windows_test.cpp.
TEST(File, OpenModes) {
    struct Case {
        const char* name;
        Mode mode;
        const char* code;        // nullptr: opens
        const char* pathCode;    // by path, when it differs from code
    };
    const Case cases[] = {
        {"file", Mode::Read, nullptr, nullptr},
        {"file", Mode::Lock, nullptr, nullptr},
        {"file", Mode::Append, nullptr, nullptr},
        {"fresh", Mode::Lock, nullptr, nullptr},
        {"fresh", Mode::New, nullptr, nullptr},
        // a missing file to read or append to, an existing one to create, a
        // missing level
        {"missing", Mode::Read, "file_open_or_lock", nullptr},
        {"missing", Mode::Append, "file_open_or_lock", nullptr},
        {"file", Mode::New, "file_open_or_lock", nullptr},
        {"missing/x", Mode::New, "file_open_or_lock", nullptr},
        // a directory is no regular file (Windows' CreateFileW opens no
        // directory by path at all)
        {"sub", Mode::Read, "not_regular_file", bySystem("not_regular_file", "file_open_or_lock")},
    };
    for (const Route route : routes) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " mode " + std::to_string(int(c.mode)) + " " +
                         nameOf(route));
            TempDir dir;
            writeFile(dir / "file", "keep");
            fs::create_directory(dir / "sub");
            const char* code = route == Route::Path && c.pathCode ? c.pathCode : c.code;
            if (code)
                EXPECT_CODE(openBy(route, dir.path(), c.name, c.mode), code);
            else
                EXPECT_NO_THROW(openBy(route, dir.path(), c.name, c.mode));
            EXPECT_EQ(readFile(dir / "file"), "keep");
            EXPECT_FALSE(fs::exists(dir / "missing"));
        }
    }
}

TEST(File, LockIsExclusiveWithinTheProcess) {
    for (const Route route : routes) {
        SCOPED_TRACE(nameOf(route));
        TempDir dir;
        std::optional<File> first(openBy(route, dir.path(), "lock", Mode::Lock));
        EXPECT_CODE(openBy(Route::Path, dir.path(), "lock", Mode::Lock), "file_open_or_lock");
        EXPECT_CODE(openBy(Route::Held, dir.path(), "lock", Mode::Lock), "file_open_or_lock");
        first.reset();
        EXPECT_NO_THROW(openBy(route, dir.path(), "lock", Mode::Lock));
        // moving the handle keeps the lock; the moved-from File releases nothing
        File held = openBy(route, dir.path(), "lock", Mode::Lock);
        File moved(std::move(held));
        EXPECT_FALSE(held);
        EXPECT_CODE(openBy(route, dir.path(), "lock", Mode::Lock), "file_open_or_lock");
    }
}

// A command's input: links are followed (links_test.cpp), but only a regular
// file opens.
TEST(File, InputOpensOnlyRegularFiles) {
    TempDir dir;
    writeFile(dir / "file", "bytes");
    fs::create_directory(dir / "sub");
    struct Case {
        const char* name;
        const char* code;  // nullptr: opens
    };
    const Case cases[] = {
        {"file", nullptr},
        {"missing", "file_open_or_lock"},
        // Windows' CreateFileW opens no directory without backup semantics
        {"sub", bySystem("not_regular_file", "file_open_or_lock")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.code) {
            EXPECT_CODE(File::input(dir / c.name), c.code);
        } else {
            File file = File::input(dir / c.name);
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
    const Directory held = Directory::open(dir.path(), Missing::Fail);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes, limit " + std::to_string(c.limit));
        std::string bytes(c.size, 'z');
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = char('a' + i % 26);
        const std::string name = "f" + std::to_string(c.size) + "-" + std::to_string(c.limit);
        platform::writeNew(held, name, bytes, Access::Public);
        if (c.fits) {
            EXPECT_EQ(platform::readSmall(dir / name, c.limit), bytes);
            EXPECT_EQ(platform::readSmall(held, name, c.limit), bytes);
        } else {
            EXPECT_CODE(platform::readSmall(dir / name, c.limit), "file_limit");
            EXPECT_CODE(platform::readSmall(held, name, c.limit), "file_limit");
        }
    }
}

// Append: an existing file, read from its start; seekToEnd moves the writes
// past what is there.
TEST(File, AppendSizeAndSeek) {
    TempDir dir;
    const Directory held = Directory::open(dir.path(), Missing::Fail);
    {
        File file(held, "log", Mode::New, Access::Private);
        file.write("12345");
        EXPECT_EQ(file.size(), 5u);
    }
    {
        File file(held, "log", Mode::Append);
        std::uint8_t first[2] = {};
        ASSERT_EQ(file.read(first, 2), 2u);
        EXPECT_EQ(first[0], '1');
        file.seekToEnd();
        file.write("678");
        EXPECT_EQ(file.size(), 8u);
    }
    EXPECT_EQ(readFile(dir / "log"), "12345678");
}

// Public and Program files are read-only for everyone (POSIX modes: posix/
// posix_test.cpp), yet writable through the handle that made them; setAccess
// changes a file through a handle opened for reading only.
TEST(File, AccessOfNewFilesAndSetAccess) {
    struct Case {
        Access access;
        bool readOnly;
        bool ownerOnly;
    };
    const Case cases[] = {
        {Access::Private, false, true},
        // Windows answers true: an ACL has no owner-only mode to compare
        {Access::Public, true, bySystem(false, true)},
        {Access::Program, true, bySystem(false, true)},
    };
    TempDir dir;
    const Directory held = Directory::open(dir.path(), Missing::Fail);
    for (const Case& c : cases) {
        const std::string name = "made-" + std::to_string(int(c.access));
        SCOPED_TRACE(name);
        {
            File made(held, name, Mode::New, c.access);
            made.write("bytes");
            made.flush();
            EXPECT_EQ(made.ownerOnly(), c.ownerOnly);
            made.close();
            EXPECT_FALSE(made);
        }
        EXPECT_EQ(readOnlyFile(dir / name), c.readOnly);
        EXPECT_EQ(platform::readSmall(held, name, 5), "bytes");
    }
    platform::writeNew(held, "changed", "c", Access::Private);
    File reader(held, "changed", Mode::Read);
    for (const Case& c : cases) {
        SCOPED_TRACE("setAccess " + std::to_string(int(c.access)));
        reader.setAccess(c.access);
        EXPECT_EQ(readOnlyFile(dir / "changed"), c.readOnly);
    }
}

// Two handles of one file, by any route, give one identity; another file, or
// the same file once written, gives another.
TEST(File, IdentityNamesTheFileAndItsState) {
    TempDir dir;
    const Directory held = Directory::open(dir.path(), Missing::Fail);
    platform::writeNew(held, "a", "alpha", Access::Private);
    platform::writeNew(held, "b", "alpha", Access::Private);
    platform::FileIdentity before;
    {
        const File first(held, "a", Mode::Read);
        const File second(dir / "a", Mode::Read);
        const File other(held, "b", Mode::Read);
        before = first.identity();
        EXPECT_EQ(second.identity(), before);
        EXPECT_EQ(before.size, 5u);
        EXPECT_EQ(other.identity().volume, before.volume);
        EXPECT_NE(other.identity().index, before.index);
        EXPECT_EQ(first.linkCount(), 1u);
    }
    {
        File writer(held, "a", Mode::Append);
        writer.seekToEnd();
        writer.write("!");
    }
    const platform::FileIdentity after = File(held, "a", Mode::Read).identity();
    EXPECT_NE(after, before);
    EXPECT_EQ(after.index, before.index);
    EXPECT_EQ(after.size, 6u);
    EXPECT_CODE(File().identity(), "file_read");
    EXPECT_CODE(File().linkCount(), "file_read");
}

// Shared blocks only where the file system can (Windows: a volume that
// counts block references, ReFS); elsewhere false, with the copy left empty
// for the bytes.
TEST(File, CloneSharesBlocksOnlyWhereTheVolumeCan) {
    TempDir dir;
    const Directory held = Directory::open(dir.path(), Missing::Fail);
    platform::writeNew(held, "source", "12345678", Access::Public);
    File source(held, "source", Mode::Read);
    File copy(held, "copy", Mode::New, Access::Private);
    const std::optional<bool> expected = volumeSharesBlocks(copy);
    const bool cloned = copy.cloneFrom(source);
    if (expected) {
        EXPECT_EQ(cloned, *expected);
    }
    EXPECT_EQ(copy.size(), cloned ? 8u : 0u);
    if (!cloned) return;
    std::uint8_t bytes[8] = {};
    ASSERT_EQ(copy.read(bytes, sizeof bytes), 8u);
    EXPECT_EQ(std::string(bytes, bytes + 8), "12345678");
}

TEST(File, FailedCloseReleasesTheHandle) {
    TempDir dir;
    File file(Directory::open(dir.path(), Missing::Fail), "c", Mode::New);
    Faults faults;
    Faults::failNext(Op::Close, Why::Io);
    EXPECT_CODE(file.close(), "file_close");
    EXPECT_FALSE(file);
    EXPECT_EQ(Faults::calls(Op::Close), 1);
}

}  // namespace
}  // namespace kelvaris::testing
