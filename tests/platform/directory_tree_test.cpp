// Listing, walking and removing directory trees without ever following a
// link, on every system.
#include <algorithm>
#include <tuple>

#include "platform/system.hpp"

namespace kelvaris::testing {
namespace {
using platform::Access;
using platform::Directory;
using platform::Kind;
using platform::Missing;

using Seen = std::vector<std::tuple<std::string, Kind, std::uint64_t>>;

// Every entry the walk reports, checking that a directory comes before what
// it holds; sorted.
Seen walked(const Directory& directory) {
    Seen seen;
    directory.walk([&](const std::string& path, Kind kind, std::uint64_t size) {
        const std::size_t slash = path.rfind('/');
        if (slash != std::string::npos) {
            const std::string parent = path.substr(0, slash);
            EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](const auto& entry) {
                return std::get<0>(entry) == parent;
            })) << path << " before its directory";
        }
        seen.emplace_back(path, kind, size);
    });
    std::sort(seen.begin(), seen.end());
    return seen;
}

TEST(Directory, ListAndWalk) {
    TempDir dir;
    const Directory held = Directory::open(dir.path(), Missing::Fail);
    platform::writeNew(held.child("tree/a/b", Missing::Create), "ro", "r", Access::Public);
    platform::writeNew(held, "tree/top", "top", Access::Private);
    held.child("tree/empty", Missing::Create);
    const Directory tree = held.child("tree", Missing::Fail);
    std::vector<std::pair<std::string, Kind>> listed;
    tree.list([&](const std::string& name, Kind kind) { listed.emplace_back(name, kind); });
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::pair<std::string, Kind>>{{"a", Kind::Directory},
                                                                 {"empty", Kind::Directory},
                                                                 {"top", Kind::Regular}}));
    EXPECT_EQ(walked(tree), (Seen{{"a", Kind::Directory, 0},
                                  {"a/b", Kind::Directory, 0},
                                  {"a/b/ro", Kind::Regular, 1},
                                  {"empty", Kind::Directory, 0},
                                  {"top", Kind::Regular, 3}}));
}

TEST(RemoveTree, RemovesTreesOnly) {
    struct Case {
        const char* name;
        const char* relative;
        bool gone;      // the answer
        bool treeStays;
    };
    const Case cases[] = {
        {"a tree with read-only files", "tree", true, false},
        {"a tree below another", "tree/a", true, true},
        // nothing there is gone already
        {"a missing tree", "missing", true, true},
        // a file is no tree; no name is no tree
        {"a file", "tree/top", false, true},
        {"the empty name", "", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const Directory held = Directory::open(dir.path(), Missing::Fail);
        platform::writeNew(held.child("tree/a/b", Missing::Create), "ro", "r", Access::Public);
        platform::writeNew(held, "tree/top", "top", Access::Private);
        EXPECT_EQ(held.removeTree(c.relative), c.gone);
        EXPECT_EQ(fs::exists(dir / "tree"), c.treeStays);
        if (c.gone && *c.relative) {
            EXPECT_EQ(held.kind(c.relative), Kind::Missing);
        }
        if (c.treeStays) {
            EXPECT_EQ(readFile(dir / "tree/top"), "top");
        }
    }
    // One file, read-only or not; a missing one is no failure.
    TempDir dir;
    const Directory held = Directory::open(dir.path(), Missing::Fail);
    platform::writeNew(held.child("sub", Missing::Create), "ro", "r", Access::Public);
    platform::writeNew(held, "rw", "w", Access::Private);
    for (const char* name : {"sub/ro", "rw", "missing", "missing/x"}) {
        SCOPED_TRACE(name);
        held.removeFile(name);
        EXPECT_EQ(held.kind(name), Kind::Missing);
    }
}

// On the links of LinkFixture (system.hpp), which under Wine are the ones the
// build machine made: a link anywhere stops the removal before anything is
// removed; the walk reports it and does not enter it.
TEST(RemoveTree, NeverFollowsALink) {
    const LinkFixture fixture;
    if (!fixture.none.empty()) GTEST_SKIP() << fixture.none;
    const Directory held = Directory::open(fixture.root, Missing::Fail);
    struct Case {
        const char* name;
        const char* tree;
    };
    const Case cases[] = {
        {"a link at the top level", "tree"},
        {"a link deep down", "deep"},
        {"the tree itself a link", "dirlink"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(held.removeTree(c.tree));
        fixture.expectUnchanged();
    }
    EXPECT_EQ(walked(held.child("tree", Missing::Fail)),
              (Seen{{"a", Kind::Regular, 1}, {"out", Kind::Link, 0}}));
    EXPECT_EQ(walked(held.child("deep", Missing::Fail)),
              (Seen{{"a", Kind::Directory, 0},
                    {"a/b", Kind::Directory, 0},
                    {"a/b/c", Kind::Regular, 1},
                    {"a/b/out", Kind::Link, 0}}));
}

// A removal only takes names away: a file that keeps another name keeps its
// bytes and its access (Windows: its read-only attribute, which belongs to
// the file, not to a name). On Windows this takes the system's own removal;
// the two kinds of it are tested on their own in windows/windows_test.cpp.
TEST(RemoveTree, AFileWithAnotherNameKeepsItsBytesAndAccess) {
    struct Case {
        const char* name;
        bool tree;       // removeTree("tree"), else removeFile("tree/sub/f")
        bool otherName;  // the file has a second name outside the tree
    };
    const Case cases[] = {
        {"one file", false, true},
        {"a tree", true, true},
        // a read-only file with one name goes
        {"single name", true, false},
    };
    {
        TempDir probe;
        if (!hardLinksIn(probe.path())) GTEST_SKIP() << noHardLinks;
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const Directory held = Directory::open(dir.path(), Missing::Fail);
        platform::writeNew(held.child("tree/sub", Missing::Create), "f", "bytes", Access::Public);
        if (c.otherName) {
            ASSERT_TRUE(makeHardLink(dir / "kept", dir / "tree/sub/f"));
        }
        if (c.tree)
            EXPECT_TRUE(held.removeTree("tree"));
        else
            held.removeFile("tree/sub/f");
        EXPECT_EQ(held.kind(c.tree ? "tree" : "tree/sub/f"), Kind::Missing);
        if (!c.otherName) continue;
        EXPECT_EQ(readFile(dir / "kept"), "bytes");
        EXPECT_TRUE(readOnlyFile(dir / "kept"));
        EXPECT_EQ(platform::File(held, "kept", platform::File::Mode::Read).linkCount(), 1u);
    }
}

}  // namespace
}  // namespace kelvaris::testing
