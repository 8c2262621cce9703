// Directories made for one job: the temporary directory and the stage, with
// its commit, its links and the files it takes in, on every system.
#include "platform/faults.hpp"
#include "platform/system.hpp"

namespace kelvaris::testing {
namespace {
using platform::Access;
using platform::Directory;
using platform::File;
using platform::Kind;
using platform::Missing;
using platform::Stage;
using namespace faults;

// The names directly in dir, sorted.
std::vector<std::string> namesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(plainPath(dir)))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Removed with everything below it (read-only files too) when it ends,
// unless kept; remove() removes it at once.
TEST(TemporaryDirectory, RemovedUnlessKept) {
    enum class End { Ends, Kept, Removed };
    for (const End end : {End::Ends, End::Kept, End::Removed}) {
        SCOPED_TRACE(int(end));
        TempDir dir;
        const Directory held = Directory::open(dir.path(), Missing::Fail);
        std::string name;
        {
            platform::TemporaryDirectory temporary(held, ".job-", "stage_exists");
            name = temporary.name();
            EXPECT_EQ(name.size(), 5u + 32u);
            EXPECT_EQ(name.rfind(".job-", 0), 0u);
            EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 5), std::string::npos);
            platform::writeNew(temporary.directory().child("sub", Missing::Create), "ro", "r",
                               Access::Public);
            if (end == End::Kept) temporary.keep();
            if (end == End::Removed) {
                EXPECT_TRUE(temporary.remove());
                EXPECT_EQ(held.kind(name), Kind::Missing);
            }
        }
        EXPECT_EQ(namesIn(dir.path()), end == End::Kept ? std::vector<std::string>{name}
                                                         : std::vector<std::string>{});
    }
}

TEST(Stage, CommitPublishesTheStageWithItsAccess) {
    TempDir dir;
    const Directory held = Directory::open(dir.path(), Missing::Fail);
    const Directory releases = held.child("releases", Missing::Create);
    {
        Stage stage(held, ".stage-", "stage_exists");
        File program = stage.create("bin/client.exe", Access::Program);
        program.write("program");
        stage.finish(std::move(program));
        File data = stage.create("data", Access::Private);
        data.write("data");
        stage.finish(std::move(data));
        stage.commit(releases, "7-release");
    }
    EXPECT_EQ(readFile(dir / "releases/7-release/bin/client.exe"), "program");
    EXPECT_TRUE(readOnlyFile(dir / "releases/7-release/bin/client.exe"));
    EXPECT_FALSE(readOnlyFile(dir / "releases/7-release/data"));
    // Nothing but the release is left.
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"releases"});
    {
        // A stage that is not committed is removed, read-only files and all.
        Stage stage(held, ".stage-", "stage_exists");
        File file = stage.create("x/y", Access::Public);
        stage.finish(std::move(file));
    }
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"releases"});
}

// A finished file moved into the stage: it is flushed, given the access
// asked, and published with the stage; the place it came from is empty.
TEST(Stage, MoveInTakesAFinishedFile) {
    TempDir dir;
    const Directory held = Directory::open(dir.path(), Missing::Fail);
    const Directory downloads = held.child("downloads", Missing::Create);
    const Directory releases = held.child("releases", Missing::Create);
    // Read-only already (a kept download): the move and the flush still work.
    platform::writeNew(downloads, "part-1", "one", Access::Public);
    platform::writeNew(downloads.child("sub", Missing::Create), "part-2", "two", Access::Public);
    {
        Stage stage(held, ".stage-", "stage_exists");
        stage.moveIn(downloads, "part-1", "data/one.bin", Access::Public);
        stage.moveIn(downloads, "sub/part-2", "two.bin", Access::Private);
        stage.commit(releases, "1-release");
    }
    EXPECT_EQ(readFile(dir / "releases/1-release/data/one.bin"), "one");
    EXPECT_EQ(readFile(dir / "releases/1-release/two.bin"), "two");
    EXPECT_TRUE(readOnlyFile(dir / "releases/1-release/data/one.bin"));
    EXPECT_FALSE(readOnlyFile(dir / "releases/1-release/two.bin"));
    EXPECT_FALSE(fs::exists(dir / "downloads/part-1"));
    EXPECT_FALSE(fs::exists(dir / "downloads/sub/part-2"));
}

// Its access would change for its other names too: refused before anything
// changes.
TEST(Stage, MoveInRefusesAFileWithAnotherName) {
    TempDir dir;
    const Directory held = Directory::open(dir.path(), Missing::Fail);
    const Directory downloads = held.child("downloads", Missing::Create);
    platform::writeNew(downloads, "part", "bytes", Access::Public);
    if (!makeHardLink(dir / "elsewhere", dir / "downloads/part")) GTEST_SKIP() << noHardLinks;
    Stage stage(held, ".stage-", "stage_exists");
    for (const Access access : {Access::Public, Access::Private}) {
        SCOPED_TRACE(int(access));
        EXPECT_CODE(stage.moveIn(downloads, "part", "data/part", access), "file_open_or_lock");
        EXPECT_EQ(readFile(dir / "downloads/part"), "bytes");
        EXPECT_TRUE(readOnlyFile(dir / "elsewhere"));
        EXPECT_EQ(stage.directory().kind("data/part"), Kind::Missing);
    }
}

// A second name made for the held file reaches the very file, which keeps
// its bytes and access under both names. A read-only linked file is not
// opened again by the commit (an open for writing of it would be refused),
// while a file written into the same stage is flushed and made read-only as
// ever.
TEST(Stage, LinkGivesTheHeldFileASecondName) {
    struct Case {
        const char* name;
        Access made;    // the kept file's access
        Access wanted;  // the access asked of the link
        bool linked;
    };
    const Case cases[] = {
        {"public as public", Access::Public, Access::Public, true},
        {"private as private", Access::Private, Access::Private, true},
        {"program as program", Access::Program, Access::Program, true},
        // Public and Program are one read-only attribute on Windows, two
        // modes on POSIX
        {"public as program", Access::Public, Access::Program, bySystem(false, true)},
        // the access differs from the one asked for: the caller copies
        {"public as private", Access::Public, Access::Private, false},
        {"private as program", Access::Private, Access::Program, false},
    };
    {
        TempDir probe;
        if (!hardLinksIn(probe.path())) GTEST_SKIP() << noHardLinks;
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const Directory held = Directory::open(dir.path(), Missing::Fail);
        const Directory kept = held.child("releases/1", Missing::Create);
        const Directory releases = held.child("releases", Missing::Fail);
        platform::writeNew(kept, "file", "bytes", c.made);
        Stage stage(held, ".stage-", "stage_exists");
        {
            const File source(kept, "file", File::Mode::Read);
            ASSERT_EQ(stage.link(source, kept, "file", "data/file", c.wanted), c.linked);
            if (!c.linked) {
                EXPECT_EQ(stage.directory().kind("data/file"), Kind::Missing);
                EXPECT_EQ(source.linkCount(), 1u);
                continue;
            }
            const File staged(stage.directory(), "data/file", File::Mode::Read);
            EXPECT_EQ(staged.identity(), source.identity());
            EXPECT_EQ(source.linkCount(), 2u);
            EXPECT_EQ(staged.linkCount(), 2u);
        }
        File written = stage.create("data/written", Access::Public);
        written.write("written");
        stage.finish(std::move(written));
        {
            Faults faults;
            Faults::refuseWritingReadOnly();
            stage.commit(releases, "2");
        }
        const bool readOnly = c.made != Access::Private;
        for (const char* name : {"releases/1/file", "releases/2/data/file"}) {
            SCOPED_TRACE(name);
            EXPECT_EQ(readFile(dir / name), "bytes");
            EXPECT_EQ(readOnlyFile(dir / name), readOnly);
        }
        EXPECT_EQ(readFile(dir / "releases/2/data/written"), "written");
        EXPECT_TRUE(readOnlyFile(dir / "releases/2/data/written"));
    }
}

// discard() answers whether the stage is gone. A file the stage links to,
// held open elsewhere, keeps the stage on Windows (no name of a file open
// without delete sharing can be removed) until it is closed; the file keeps
// its other name and its bytes either way.
TEST(Stage, DiscardSaysWhetherTheStageIsGone) {
    {
        TempDir probe;
        if (!hardLinksIn(probe.path())) GTEST_SKIP() << noHardLinks;
    }
    TempDir dir;
    const Directory held = Directory::open(dir.path(), Missing::Fail);
    const Directory kept = held.child("releases/1", Missing::Create);
    platform::writeNew(kept, "client.exe", "program", Access::Program);
    Stage stage(held, ".stage-", "stage_exists");
    std::optional<File> open(std::in_place, kept, "client.exe", File::Mode::Read);
    ASSERT_TRUE(stage.link(*open, kept, "client.exe", "bin/client.exe", Access::Program));
    const bool goneWhileOpen = bySystem(true, false);
    EXPECT_EQ(stage.discard(), goneWhileOpen);
    EXPECT_EQ(held.kind(stage.name()) == Kind::Missing, goneWhileOpen);
    open.reset();
    EXPECT_TRUE(stage.discard());
    EXPECT_EQ(held.kind(stage.name()), Kind::Missing);
    EXPECT_EQ(readFile(dir / "releases/1/client.exe"), "program");
}

// Whatever the volume refuses answers false with nothing staged and the file
// as it was (the caller copies instead); a full volume is "disk_space".
TEST(Stage, RefusedLinksStageNothing) {
    struct Case {
        const char* name;
        Why why;
        const char* code;  // nullptr: false
    };
    const Case cases[] = {
        // the volume cannot give the file this name
        {"no links on the volume (FAT)", Why::NoLinks, nullptr},
        {"a volume refusing the request (exFAT)", Why::BadRequest, nullptr},
        {"another volume", Why::OtherVolume, nullptr},
        {"too many names", Why::TooManyLinks, nullptr},
        {"access denied", Why::Denied, nullptr},
        // no room for the name
        {"disk full", Why::Full, "disk_space"},
        {"quota exceeded", Why::Quota, "disk_space"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const Directory held = Directory::open(dir.path(), Missing::Fail);
        const Directory kept = held.child("kept", Missing::Create);
        platform::writeNew(kept, "file", "bytes", Access::Public);
        const File source(kept, "file", File::Mode::Read);
        Stage stage(held, ".stage-", "stage_exists");
        {
            Faults faults;
            Faults::failNext(Op::Link, c.why);
            if (c.code)
                EXPECT_CODE(stage.link(source, kept, "file", "data/file", Access::Public), c.code);
            else
                EXPECT_FALSE(stage.link(source, kept, "file", "data/file", Access::Public));
            EXPECT_EQ(Faults::calls(Op::Link), 1);
        }
        EXPECT_EQ(stage.directory().kind("data/file"), Kind::Missing);
        EXPECT_EQ(source.linkCount(), 1u);
        EXPECT_EQ(readFile(dir / "kept/file"), "bytes");
    }
}

}  // namespace
}  // namespace kelvaris::testing
