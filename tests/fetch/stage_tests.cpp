// The fetch's directory chain check and its staging directory, on real
// directories: what gets created, what is refused, and that removing a stage
// never reaches through a link.
#include "fetch/fetch.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <regex>

namespace kelvaris::testing {
namespace {

using update::fetch::directories;
using update::fetch::Stage;

// Each row lays out a directory tree, calls directories() on a path in it, and expects either an
// error code or the finished directory. The mustNotExist check runs in both cases, so a refusal
// must also leave nothing behind at that path.
TEST(FetchDirectories, VerifiesAndCreatesTheWholeChain) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> setup;
        fs::path argument;  // below the test directory
        const char* code;   // nullptr: the chain exists afterwards
        fs::path mustNotExist;
    };
    // An empty mustNotExist skips that check. In the dot row, "x/./y/../z/" reduces to "x/z/", so
    // a leftover "x/y" would show that components were created before ".." was resolved.
    const Case cases[] = {
        {"missing chain is created", [](const fs::path&) {}, "a/b/c", nullptr, {}},
        {"existing chain is accepted", [](const fs::path& d) { fs::create_directories(d / "a/b"); },
         "a/b", nullptr, {}},
        {"dot components are resolved first", [](const fs::path&) {}, "x/./y/../z/", nullptr,
         "x/y"},
        {"file in place of a directory", [](const fs::path& d) { writeFile(d / "a", "f"); }, "a/b",
         "fetch_directory", {}},
        {"link to a directory in the chain",
         [](const fs::path& d) {
             // The link's target really exists, so following the link would succeed and create
             // "elsewhere/b"; its absence shows that nothing was made through the link.
             fs::create_directories(d / "elsewhere");
             fs::create_directory_symlink(d / "elsewhere", d / "a");
         },
         "a/b", "fetch_reparse", "elsewhere/b"},
        {"dangling link in the chain",
         [](const fs::path& d) { fs::create_directory_symlink(d / "gone", d / "a"); }, "a/b",
         "fetch_reparse", "gone"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        row.setup(dir.path());
        if (row.code) {
            EXPECT_CODE(directories(dir / row.argument), row.code);
        } else {
            directories(dir / row.argument);
            // Normalised because the raw argument may pass through a directory that was never
            // created, such as "x/y", and POSIX systems fail to look up ".." below a missing name.
            EXPECT_TRUE(fs::is_directory((dir / row.argument).lexically_normal()));
        }
        if (!row.mustNotExist.empty()) {
            // symlink_status looks at the entry itself; a plain exists() follows links and would
            // report a dangling one as absent.
            EXPECT_FALSE(fs::exists(fs::symlink_status(dir / row.mustNotExist)));
        }
    }
}

TEST(FetchDirectories, RefusesPathsWithoutAPlainLocalForm) {
    for (const char* path : {"", "//server/share"}) {
        SCOPED_TRACE(path);
        EXPECT_CODE(directories(path), "local_windows_path");
        EXPECT_CODE(Stage{path}, "local_windows_path");
    }
}

TEST(FetchStage, LivesDirectlyInTheNormalisedRootAndTakesItsContentsAlong) {
    TempDir dir;
    fs::path first, second;
    {
        // Reduces to the same root as the plain path given to the second stage, so two stages live
        // side by side in one directory and need different names.
        Stage stage(dir / "store/./sub/../root/");
        Stage other(dir / "store/root");
        first = stage.path();
        second = other.path();
        EXPECT_EQ(first.parent_path(), dir / "store/root");
        // regex_match must cover the whole name: ".fetch-" and exactly 32 lower-case hex digits,
        // with nothing after them.
        EXPECT_TRUE(std::regex_match(first.filename().string(),
                                     std::regex(R"(\.fetch-[0-9a-f]{32})")));
        EXPECT_NE(first, second);
        EXPECT_TRUE(fs::is_directory(first));
        // One nested file and one empty file at the top make the removal recursive.
        writeFile(first / "data/deep/file.bin", "bytes");
        writeFile(first / "top", "");
    }
    // Both stages were destroyed at the closing brace, which is why their paths were copied out
    // first. The root they were made in stays, and "store/sub", named only on the way to "..",
    // never appeared.
    EXPECT_FALSE(fs::exists(first));
    EXPECT_FALSE(fs::exists(second));
    EXPECT_FALSE(fs::exists(dir / "store/sub"));
    EXPECT_TRUE(fs::is_directory(dir / "store/root"));
}

TEST(FetchStage, RemovalNeverReachesThroughALink) {
    struct Case {
        const char* name;
        // Changes the stage from outside before it is destroyed; answers what
        // must still exist afterwards.
        std::function<std::vector<fs::path>(const fs::path& stage, const fs::path& outside)> tamper;
    };
    const Case cases[] = {
        {"link to an outside directory planted deep inside",
         [](const fs::path& stage, const fs::path& outside) {
             // An ordinary file next to the link is expected to survive too: a link deep inside
             // keeps the staged contents around it from being deleted. What happens to the link
             // itself is not checked in this row.
             writeFile(stage / "data/keep.bin", "staged");
             fs::create_directory_symlink(outside, stage / "data/sub");
             return std::vector<fs::path>{stage / "data/keep.bin", outside / "precious"};
         }},
        {"link to an outside file",
         [](const fs::path& stage, const fs::path& outside) {
             // Here the link itself must survive along with its target.
             fs::create_symlink(outside / "precious", stage / "client.exe");
             return std::vector<fs::path>{stage / "client.exe", outside / "precious"};
         }},
        {"stage replaced by a link",
         [](const fs::path& stage, const fs::path& outside) {
             // fs::remove deletes only an empty directory, which works because nothing has been
             // staged yet. The destructor then meets a link at the stage's own path.
             fs::remove(stage);
             fs::create_directory_symlink(outside, stage);
             return std::vector<fs::path>{outside / "precious"};
         }},
        {"stage removed from outside",
         [](const fs::path& stage, const fs::path& outside) {
             // The destructor finds nothing at its path and must cope quietly, since an exception
             // leaving a destructor ends the program.
             fs::remove(stage);
             return std::vector<fs::path>{outside / "precious"};
         }},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const fs::path outside = dir / "outside";
        writeFile(outside / "precious", "keep me");
        // Declared outside the inner scope so that the list outlives the stage whose removal it
        // checks.
        std::vector<fs::path> survivors;
        {
            Stage stage(dir / "root");
            survivors = row.tamper(stage.path(), outside);
        }  // the destructor reports nothing
        for (const fs::path& survivor : survivors)
            EXPECT_TRUE(fs::exists(fs::symlink_status(survivor))) << survivor;
    }
}

// The link sits above the requested root, so following it would put "store" inside "real"; that
// directory staying empty shows the refusal came before any creation.
TEST(FetchStage, ALinkedRootCreatesNothing) {
    TempDir dir;
    fs::create_directories(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "root");
    EXPECT_CODE(Stage{dir / "root/store"}, "fetch_reparse");
    EXPECT_TRUE(fs::is_empty(dir / "real"));
}

}  // namespace
}  // namespace kelvaris::testing
