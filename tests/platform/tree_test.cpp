// Removal of directory trees that never follows a link.
// The POSIX layer's own tests; the Windows layer has windows_test.cpp.
#ifndef _WIN32
#include <cstring>

#include "platform/fault_injection.hpp"
#include "support/test_support.hpp"

namespace kelvaris::testing {
namespace {
using update::platform::Existing;
using update::platform::Missing;

// A tree with files at several depths, and a directory outside it whose
// contents must survive whatever happens to the tree.
struct TreeFixture {
    TempDir dir;
    fs::path tree = dir / "tree";
    fs::path outside = dir / "outside";

    TreeFixture() {
        writeFile(tree / "top", "1");
        writeFile(tree / "a/b/deep", "2");
        writeFile(tree / "victim/inner", "3");
        fs::create_directories(tree / "empty");
        writeFile(outside / "precious", "keep");
    }
};

TEST(RemoveTree, RemovesOrRefuses) {
    struct Case {
        const char* name;
        const char* link;  // where a link to "outside" is planted, if set
        bool gone;
    };
    const Case cases[] = {
        {"plain tree", nullptr, true},
        // a link anywhere stops the removal before anything is deleted
        {"link at top level", "tree/link", false},
        {"link deep down", "tree/a/b/link", false},
        {"tree itself a link", "linked-tree", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TreeFixture f;
        fs::path target = f.tree;
        if (c.link) {
            fs::create_directory_symlink(f.outside, f.dir / c.link);
            if (std::strcmp(c.link, "linked-tree") == 0) target = f.dir / c.link;
        }
        const platform::Directory d = platform::Directory::open(f.dir.path(), Missing::Fail);
        EXPECT_EQ(d.removeTree(target.filename().native()), c.gone);
        EXPECT_EQ(readFile(f.outside / "precious"), "keep");
        if (c.gone) {
            EXPECT_FALSE(fs::exists(f.tree));
        } else {
            EXPECT_EQ(readFile(f.tree / "a/b/deep"), "2");
            EXPECT_EQ(readFile(f.tree / "top"), "1");
        }
    }
}

TEST(RemoveTree, MissingTreeIsGone) {
    TempDir dir;
    const platform::Directory d = platform::Directory::open(dir.path(), Missing::Fail);
    EXPECT_TRUE(d.removeTree("missing"));
    EXPECT_FALSE(d.removeTree(""));
}

// A directory swapped for a link after the check is refused by the
// descriptor-relative open and never entered.
TEST(RemoveTree, LinkPlantedAfterTheCheckIsNotFollowed) {
    TreeFixture f;
    FaultInjection faults;
    static fs::path victim, outside, moved;
    victim = f.tree / "victim";
    outside = f.outside;
    moved = f.dir / "moved";
    static int opens;
    opens = 0;
    FaultInjection::beforeOpenat = [](const char* name) {
        // the first open of "victim" belongs to the check, the second to the removal
        if (std::strcmp(name, "victim") == 0 && ++opens == 2) {
            fs::rename(victim, moved);
            fs::create_directory_symlink(outside, victim);
        }
    };
    const platform::Directory d = platform::Directory::open(f.dir.path(), Missing::Fail);
    EXPECT_FALSE(d.removeTree("tree"));
    EXPECT_EQ(opens, 2);
    EXPECT_EQ(readFile(f.outside / "precious"), "keep");
    EXPECT_TRUE(fs::is_symlink(victim));
}

}  // namespace
}  // namespace kelvaris::testing

#endif  // _WIN32
