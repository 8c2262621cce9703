// Path forms, entries named by a path, and chains of directories, on every
// system.
#include "platform/faults.hpp"
#include "platform/system.hpp"

#include <cwctype>

namespace kelvaris::testing {
namespace {
using platform::Directory;
using platform::Kind;
using platform::Missing;
using namespace faults;

TEST(PathForms, NormalAndNativeForms) {
    const fs::path here = fs::current_path();
    struct Case {
        fs::path input;
        fs::path normal;  // empty: refused with "local_windows_path"
        fs::path native;
    };
#ifdef _WIN32
    const std::wstring drive = here.native().substr(0, 2);
    const std::wstring verbatim = L"\\\\?\\";
    // The current drive written in the other letter case, and another drive.
    const std::wstring sameDrive{
        static_cast<wchar_t>(std::iswupper(drive[0]) ? std::towlower(drive[0]) : std::towupper(drive[0])),
        L':'};
    const std::wstring otherDrive = std::towupper(drive[0]) == L'Q' ? L"R:" : L"Q:";
#endif
    const Case cases[] = {
#ifdef _WIN32
        // normalised lexically with '\' separators, a trailing one kept; the
        // native form is the verbatim path, not normalised
        {"C:/a/./b/../c", "C:\\a\\c", "\\\\?\\C:\\a\\.\\b\\..\\c"},
        {"C:\\a\\", "C:\\a\\", "\\\\?\\C:\\a\\"},
        {"C:\\a\\b\\..", "C:\\a\\", "\\\\?\\C:\\a\\b\\.."},
        {"C:\\..\\a", "C:\\a", "\\\\?\\C:\\..\\a"},
        {"C:\\a//b", "C:\\a\\b", "\\\\?\\C:\\a\\\\b"},
        {"C:\\a/b", "C:\\a\\b", "\\\\?\\C:\\a\\b"},
        // the verbatim prefix is removed by the normal form, kept by the
        // native one
        {"\\\\?\\C:\\a", "C:\\a", "\\\\?\\C:\\a"},
        {"\\\\?\\C:\\a\\..\\b", "C:\\b", "\\\\?\\C:\\a\\..\\b"},
        // relative paths join the current directory; a root without a drive
        // takes the current directory's drive
        {"x", here.native() + L"\\x", verbatim + here.native() + L"\\x"},
        {"\\top", drive + L"\\top", verbatim + drive + L"\\top"},
        // a drive-relative path joins the current directory on its own drive,
        // whatever the letter's case, and is refused on another
        {sameDrive + L"x", here.native() + L"\\x", verbatim + here.native() + L"\\x"},
        {otherDrive + L"x", {}, {}},
        // a network path is refused
        {"\\\\server\\share\\a", {}, {}},
#else
        // normalised lexically, a trailing separator kept; the native form
        // is the path as given
        {"/a/./b/../c", "/a/c", "/a/./b/../c"},
        {"/a/", "/a/", "/a/"},
        {"/../a", "/a", "/../a"},
        // relative paths join the current directory
        {"x/./y", here / "x/y", here / "x/./y"},
        // three or more slashes are an ordinary absolute path
        {"///a//b", "/a/b", "///a//b"},
        {"//", {}, {}},
#endif
        // the empty path and the "//name" form are refused
        {"", {}, {}},
        {"//server/share", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.string());
        if (c.normal.empty()) {
            EXPECT_CODE(platform::normalAbsolute(c.input), "local_windows_path");
            EXPECT_CODE(platform::nativePath(c.input), "local_windows_path");
            continue;
        }
        EXPECT_EQ(platform::normalAbsolute(c.input).native(), c.normal.native());
        EXPECT_EQ(platform::nativePath(c.input).native(), c.native.native());
    }
}

// Links: links_test.cpp; a FIFO: posix/posix_test.cpp.
TEST(Entries, PresentNoLinkAndProbe) {
    TempDir dir;
    writeFile(dir / "file", "x");
    fs::create_directory(dir / "sub");
    struct Case {
        const char* name;
        bool present;  // noLink refuses what is not
        Kind kind;
    };
    const Case cases[] = {
        {"file", true, Kind::Regular},
        {"sub", true, Kind::Directory},
        // missing entries and missing parents; a file used as a directory
        {"missing", false, Kind::Missing},
        {"missing/child", false, Kind::Missing},
        {"file/child", false, Kind::Missing},
    };
    const Directory held = Directory::open(dir.path(), Missing::Fail);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir / c.name;
        EXPECT_EQ(platform::present(path), c.present);
        EXPECT_EQ(platform::probe(path), c.kind);
        if (c.present)
            EXPECT_NO_THROW(platform::noLink(path));
        else
            EXPECT_CODE(platform::noLink(path), "reparse_point");
        EXPECT_EQ(held.kind(c.name), c.kind);
    }
}

TEST(Entries, OtherStatusFailuresAreNotAbsence) {
    TempDir dir;
    writeFile(dir / "x", "x");
    Faults faults;
    Faults::failEvery(Op::Status, Why::Io);
    EXPECT_CODE(platform::present(dir / "x"), "filesystem_status");
    EXPECT_CODE(platform::noLink(dir / "x"), "reparse_point");
    EXPECT_EQ(platform::probe(dir / "x"), Kind::Unknown);
}

// Links in a chain: links_test.cpp; the walk without openat2 and a level
// made meanwhile: posix/posix_test.cpp.
TEST(DirectoryChain, ChecksAndCreatesLevelByLevel) {
    enum class Entry { Open, Named, Child };
    struct Case {
        const char* name;
        Entry entry;
        const char* target;  // below the test's directory
        Missing missing;
        const char* code;    // nullptr: opens
        const char* absent;  // must not exist afterwards, if set
    };
    const Case cases[] = {
        // existing chains, with and without a trailing separator, also when
        // missing levels may be made
        {"existing", Entry::Open, "real/inner", Missing::Fail, nullptr, nullptr},
        {"trailing separator", Entry::Open, "real/inner/", Missing::Fail, nullptr, nullptr},
        {"existing, create", Entry::Open, "real/inner", Missing::Create, nullptr, nullptr},
        // missing levels: made one by one, or refused without making any
        {"create nested", Entry::Open, "new/a/b", Missing::Create, nullptr, nullptr},
        {"create nested, trailing separator", Entry::Open, "new/a/b/", Missing::Create, nullptr,
         nullptr},
        {"missing, no create", Entry::Open, "new/a/b", Missing::Fail, "directory_missing", "new"},
        {"child levels made", Entry::Child, "real/c/d", Missing::Create, nullptr, nullptr},
        {"child missing", Entry::Child, "new/a", Missing::Fail, "directory_missing", "new"},
        {"named, made", Entry::Named, "new/a", Missing::Create, nullptr, nullptr},
        // a file in the chain or at its end
        {"file in chain", Entry::Open, "file/a", Missing::Create, "not_directory", nullptr},
        {"file at end", Entry::Open, "file", Missing::Fail, "not_directory", nullptr},
        {"child file", Entry::Child, "file", Missing::Create, "not_directory", nullptr},
        {"named file", Entry::Named, "file", Missing::Fail, "not_directory", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::create_directories(dir / "real/inner");
        writeFile(dir / "file", "x");
        const fs::path target = dir / c.target;
        const auto open = [&] {
            switch (c.entry) {
                case Entry::Open:
                    return Directory::open(target, c.missing);
                case Entry::Named:
                    return Directory::named(target, c.missing);
                case Entry::Child:
                    return Directory::open(dir.path(), Missing::Fail).child(c.target, c.missing);
            }
            return Directory();
        };
        if (c.code) {
            EXPECT_CODE(open(), c.code);
        } else {
            const Directory opened = open();
            EXPECT_TRUE(opened);
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(plainPath(target))));
            EXPECT_EQ(opened.kind(""), Kind::Directory);
            // the normal form, without a trailing separator
            fs::path normal = platform::normalAbsolute(target);
            if (!normal.has_filename()) normal = normal.parent_path();
            if (c.entry != Entry::Child) {
                EXPECT_EQ(opened.path().native(), normal.native());
            }
        }
        if (c.absent) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(dir / c.absent)));
        }
    }
    // The file-system root itself opens.
    TempDir dir;
    EXPECT_TRUE(Directory::open(dir.path().root_path(), Missing::Fail));
}

TEST(DirectoryChain, MakeDirectoryAnswersFalseForAnExistingName) {
    TempDir dir;
    const Directory d = Directory::open(dir.path(), Missing::Fail);
    EXPECT_TRUE(d.makeDirectory("d"));
    EXPECT_FALSE(d.makeDirectory("d"));
    writeFile(dir / "f", "");
    EXPECT_FALSE(d.makeDirectory("f"));
    EXPECT_THROW(d.makeDirectory("missing/d"), fs::filesystem_error);
}

}  // namespace
}  // namespace kelvaris::testing
