// Links are reported as themselves and never followed: by the entry checks,
// the directory chains, the opens and publish, on every system. The removal
// and the walk: directory_tree_test.cpp.
#include <functional>

#include "platform/system.hpp"

namespace kelvaris::testing {
namespace {
using platform::Access;
using platform::Directory;
using platform::Existing;
using platform::File;
using platform::Kind;
using platform::Missing;
using Mode = File::Mode;

struct Case {
    const char* name;
    std::function<void()> run;
    const char* code;  // nullptr: succeeds
};

void runCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.code)
            EXPECT_CODE(c.run(), c.code);
        else
            EXPECT_NO_THROW(c.run());
    }
}

// On the links of LinkFixture (system.hpp), which under Wine are the ones
// the build machine made.
TEST(Links, DirectoryLinksAreRefusedAtEveryLevel) {
    const LinkFixture fixture;
    if (!fixture.none.empty()) GTEST_SKIP() << fixture.none;
    const fs::path& root = fixture.root;
    const Directory held = Directory::open(root, Missing::Fail);
    const Directory own = Directory::open(fixture.own.path(), Missing::Fail);
    platform::writeNew(own, "s", "s", Access::Private);
    runCases({
        // a directory chain stops at a link, at its end or inside it, made or not
        {"open the link", [&] { Directory::open(root / "dirlink", Missing::Fail); },
         "reparse_point"},
        {"open through it", [&] { Directory::open(root / "dirlink/real", Missing::Fail); },
         "reparse_point"},
        {"create at it", [&] { Directory::open(root / "dirlink", Missing::Create); },
         "reparse_point"},
        {"create through it", [&] { Directory::open(root / "dirlink/made", Missing::Create); },
         "reparse_point"},
        {"child: the link", [&] { held.child("dirlink", Missing::Create); }, "reparse_point"},
        {"child: through it", [&] { held.child("dirlink/real", Missing::Fail); }, "reparse_point"},
        {"child: a link in a tree", [&] { held.child("tree/out", Missing::Fail); },
         "reparse_point"},
        // files are never opened or made through it
        {"read through it", [&] { File(held, "dirlink/keep", Mode::Read); }, "file_open_or_lock"},
        {"create through it", [&] { File(held, "dirlink/new", Mode::New); }, "file_open_or_lock"},
        {"create at it", [&] { File(held, "dirlink", Mode::New); }, "file_open_or_lock"},
        // nothing is renamed onto it, replacing or not
        {"publish onto it", [&] { own.publish("s", held, "dirlink", Existing::Refuse); },
         "reparse_point"},
        {"replace it", [&] { own.publish("s", held, "dirlink", Existing::Replace); },
         "reparse_point"},
        {"noLink", [&] { platform::noLink(root / "dirlink"); }, "reparse_point"},
        // what a user names is reached as the system resolves it above the
        // last level, which must be real; a command's input follows links
        {"named through it", [&] { Directory::named(root / "dirlink/real", Missing::Fail); },
         nullptr},
        {"named: the link", [&] { Directory::named(root / "dirlink", Missing::Fail); },
         "reparse_point"},
        {"input through it",
         [&] {
             File input = File::input(root / "dirlink/keep");
             EXPECT_EQ(platform::readSmall(input, 64), "keep");
         },
         nullptr},
        // the directory it names is no regular file (Windows' CreateFileW
        // opens no directory without backup semantics)
        {"input of it", [&] { File::input(root / "dirlink"); },
         bySystem("not_regular_file", "file_open_or_lock")},
    });
    EXPECT_TRUE(platform::present(root / "dirlink"));
    EXPECT_EQ(platform::probe(root / "dirlink"), Kind::Link);
    for (const char* name : {"dirlink", "dirlink/keep", "tree/out", "deep/a/b/out/keep"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(held.kind(name), Kind::Link);
    }
    EXPECT_EQ(readFile(fixture.own / "s"), "s");
    fixture.expectUnchanged();
}

// Links to files and dangling links. Wine makes none (see docs/WINDOWS.md),
// and shows a POSIX link to a file as the file itself.
TEST(Links, FileAndDanglingLinksAreThemselves) {
    TempDir dir;
    writeFile(dir / "file", "bytes");
    if (!makeLink(dir / "link", "file", false) || !makeLink(dir / "dangling", "nowhere", false))
        GTEST_SKIP() << noLinks;
    const Directory held = Directory::open(dir.path(), Missing::Fail);
    platform::writeNew(held, "s", "s", Access::Private);
    for (const char* name : {"link", "dangling"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(platform::present(dir / name));
        EXPECT_EQ(platform::probe(dir / name), Kind::Link);
        EXPECT_CODE(platform::noLink(dir / name), "reparse_point");
        EXPECT_EQ(held.kind(name), Kind::Link);
    }
    runCases({
        // opened as themselves and refused, never followed
        {"read the link", [&] { File(dir / "link", Mode::Read); }, "not_regular_file"},
        {"lock the link", [&] { File(held, "link", Mode::Lock); }, "not_regular_file"},
        {"read the dangling link", [&] { File(dir / "dangling", Mode::Read); }, "not_regular_file"},
        {"lock the dangling link", [&] { File(held, "dangling", Mode::Lock); }, "not_regular_file"},
        // a new file is never made at its target
        {"create at the dangling link", [&] { File(held, "dangling", Mode::New); },
         "file_open_or_lock"},
        {"create at it by path", [&] { File(dir / "dangling", Mode::New); }, "file_open_or_lock"},
        {"a chain through it", [&] { Directory::open(dir / "dangling/a", Missing::Create); },
         "reparse_point"},
        // nothing is renamed onto a link, replacing or not
        {"publish onto the link", [&] { held.publish("s", held, "link", Existing::Refuse); },
         "reparse_point"},
        {"replace the link", [&] { held.publish("s", held, "link", Existing::Replace); },
         "reparse_point"},
        {"replace the dangling link",
         [&] { held.publish("s", held, "dangling", Existing::Replace); },
         "reparse_point"},
        // a command's input follows it
        {"input",
         [&] {
             File input = File::input(dir / "link");
             EXPECT_EQ(platform::readSmall(input, 64), "bytes");
         },
         nullptr},
    });
    EXPECT_EQ(readFile(dir / "file"), "bytes");
    EXPECT_EQ(readFile(dir / "s"), "s");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "nowhere")));
}

}  // namespace
}  // namespace kelvaris::testing
