// Path forms, entry checks and directory chains on real files and links.
// The POSIX layer's own tests; the Windows layer has windows_test.cpp.
#ifndef _WIN32
#include <sys/stat.h>

#include "platform/fault_injection.hpp"
#include "support/test_support.hpp"

namespace kelvaris::testing {
namespace {
using update::platform::Existing;
using update::platform::Missing;

using platform::Kind;

TEST(PathForms, NormalAndNativeForms) {
    const fs::path here = fs::current_path();
    struct Case {
        const char* input;
        fs::path normal;  // empty: refused with "local_windows_path"
        fs::path native;
    };
    const Case cases[] = {
        // normalised lexically, the trailing separator kept
        {"/a/./b/../c", "/a/c", "/a/./b/../c"},
        {"/a/", "/a/", "/a/"},
        {"/../a", "/a", "/../a"},
        // relative paths are joined to the current directory
        {"x/./y", here / "x/y", here / "x/./y"},
        // three or more slashes are an ordinary absolute path
        {"///a//b", "/a/b", "///a//b"},
        // the empty path and the "//name" form are refused
        {"", {}, {}},
        {"//server/share", {}, {}},
        {"//", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        if (c.normal.empty()) {
            EXPECT_CODE(platform::normalAbsolute(c.input), "local_windows_path");
            EXPECT_CODE(platform::nativePath(c.input), "local_windows_path");
            continue;
        }
        EXPECT_EQ(platform::normalAbsolute(c.input), c.normal);
        EXPECT_EQ(platform::nativePath(c.input), c.native);
    }
}

TEST(Entries, PresentNoLinkAndProbe) {
    TempDir dir;
    writeFile(dir / "file", "x");
    fs::create_directory(dir / "sub");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    fs::create_directory_symlink(dir / "sub", dir / "dirlink");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);

    struct Case {
        const char* name;
        bool present;
        bool link;  // noLink refuses it
        Kind kind;
    };
    const Case cases[] = {
        {"file", true, false, Kind::Regular},
        {"sub", true, false, Kind::Directory},
        {"fifo", true, false, Kind::Other},
        // links are reported as themselves, never followed
        {"dangling", true, true, Kind::Link},
        {"dirlink", true, true, Kind::Link},
        // missing entries and missing parents; a file used as a directory
        {"missing", false, true, Kind::Missing},
        {"missing/child", false, true, Kind::Missing},
        {"file/child", false, true, Kind::Missing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path path = dir / c.name;
        EXPECT_EQ(platform::present(path), c.present);
        if (c.link)
            EXPECT_CODE(platform::noLink(path), "reparse_point");
        else
            EXPECT_NO_THROW(platform::noLink(path));
        EXPECT_EQ(platform::probe(path), c.kind);
    }
}

TEST(Entries, OtherStatusFailuresAreNotAbsence) {
    TempDir dir;
    FaultInjection faults;
    posix::systemCalls().fstatat = [](int, const char*, struct stat*, int) {
        return errno = EIO, -1;
    };
    EXPECT_CODE(platform::present(dir / "x"), "filesystem_status");
    EXPECT_CODE(platform::noLink(dir / "x"), "reparse_point");
    EXPECT_EQ(platform::probe(dir / "x"), Kind::Unknown);
}

TEST(DirectoryChain, ChecksAndCreatesLevelByLevel) {
    struct Case {
        const char* name;
        const char* target;  // below the temporary directory
        Missing missing;
        const char* code;    // nullptr: succeeds
        const char* absent;  // must not exist afterwards, if set
    };
    const Case cases[] = {
        // existing chains, with and without a trailing separator
        {"existing", "real/inner", Missing::Fail, nullptr, nullptr},
        {"trailing separator", "real/inner/", Missing::Fail, nullptr, nullptr},
        // missing levels: created one by one, or refused without creating any
        {"create nested", "new/a/b", Missing::Create, nullptr, nullptr},
        {"missing, no create", "new/a/b", Missing::Fail, "directory_missing", "new"},
        // a file in the chain, links at any level, a dangling link
        {"file in chain", "file/a", Missing::Create, "not_directory", nullptr},
        {"file at end", "file", Missing::Fail, "not_directory", nullptr},
        {"link in chain", "link/inner", Missing::Fail, "reparse_point", nullptr},
        {"link at end", "link", Missing::Create, "reparse_point", nullptr},
        {"dangling link", "dangling/a", Missing::Create, "reparse_point", "elsewhere"},
    };
    // The same answers from the level-by-level walk alone, as on a kernel
    // without openat2.
    for (bool withoutOpenat2 : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (withoutOpenat2 ? ", without openat2" : ""));
            FaultInjection faults;
            if (withoutOpenat2)
                posix::systemCalls().linuxOpenat2 = [](int, const char*, open_how*,
                                                       std::size_t) { return errno = ENOSYS, -1; };
            TempDir dir;
            fs::create_directories(dir / "real/inner");
            writeFile(dir / "file", "x");
            fs::create_directory_symlink(dir / "real", dir / "link");
            fs::create_symlink(dir / "elsewhere", dir / "dangling");
            fs::path target = dir / c.target;
            if (c.code) {
                EXPECT_CODE(platform::Directory::open(target, c.missing), c.code);
            } else {
                EXPECT_NO_THROW(platform::Directory::open(target, c.missing));
                EXPECT_TRUE(fs::is_directory(fs::symlink_status(target)));
            }
            if (c.absent) {
                EXPECT_FALSE(fs::exists(fs::symlink_status(dir / c.absent)));
            }
        }
    }
}

// Another thread making the same chain takes a level between the look and the
// mkdir: a directory made meanwhile passes, anything else is judged as found.
TEST(DirectoryChain, LevelMadeMeanwhile) {
    static bool madeAFile;
    for (bool file : {false, true}) {
        SCOPED_TRACE(file ? "a file made meanwhile" : "a directory made meanwhile");
        madeAFile = file;
        TempDir dir;
        FaultInjection faults;
        static fs::path made;
        made = dir / "a";
        posix::systemCalls().linuxOpenat2 = [](int, const char*, open_how*, std::size_t) {
            return errno = ENOSYS, -1;
        };
        posix::systemCalls().mkdirat = [](int, const char*, mode_t mode) {
            if (madeAFile)
                writeFile(made, "");
            else
                ::mkdir(made.c_str(), mode);
            return errno = EEXIST, -1;
        };
        if (file) {
            EXPECT_CODE(platform::Directory::open(dir / "a", Missing::Create), "not_directory");
        } else {
            EXPECT_NO_THROW(platform::Directory::open(dir / "a", Missing::Create));
        }
    }
}

TEST(DirectoryChain, MakeDirectoryAnswersFalseForAnExistingName) {
    TempDir dir;
    const platform::Directory d = platform::Directory::open(dir.path(), Missing::Fail);
    EXPECT_TRUE(d.makeDirectory("d"));
    EXPECT_FALSE(d.makeDirectory("d"));
    writeFile(dir / "f", "");
    EXPECT_FALSE(d.makeDirectory("f"));
    EXPECT_THROW(d.makeDirectory("missing/d"), fs::filesystem_error);
}

// Modes are exact whatever the umask: directories made by a walk 0700, files
// as their access kind says.
TEST(Modes, ExactWhateverTheUmask) {
    using platform::Access;
    for (mode_t mask : {mode_t{077}, mode_t{000}, mode_t{022}}) {
        SCOPED_TRACE(mask);
        TempDir dir;
        mode_t previous = ::umask(mask);
        const platform::Directory b = platform::Directory::open(dir / "a/b", Missing::Create);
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

}  // namespace
}  // namespace kelvaris::testing

#endif  // _WIN32
