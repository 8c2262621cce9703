// The Windows platform layer on real files, links and processes.
#ifdef _WIN32
#include "platform/windows/system_calls.hpp"

#include <algorithm>
#include <optional>

#include "support/test_support.hpp"

namespace kelvaris::testing {
namespace {

namespace platform = update::platform;
using platform::Access;
using platform::Directory;
using platform::File;
using platform::Kind;
namespace windows = update::platform::windows;

// A symbolic link made by the system; false when it cannot make one (no
// developer mode or privilege) or claims to but made none (Wine).
bool makeLink(const fs::path& link, const fs::path& target, bool directory) {
    const DWORD flags = (directory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) |
                        SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    if (!::CreateSymbolicLinkW(link.c_str(), target.c_str(), flags)) return false;
    const DWORD made = ::GetFileAttributesW(link.c_str());
    return made != INVALID_FILE_ATTRIBUTES && (made & FILE_ATTRIBUTE_REPARSE_POINT);
}

constexpr const char* noLinks =
    "this system makes no symbolic links here (Wine's CreateSymbolicLinkW makes none; on "
    "Windows it needs developer mode or the privilege): see docs/WINDOWS.md";

DWORD attributes(const fs::path& path) {
    return ::GetFileAttributesW(platform::nativePath(path).c_str());
}

// Opens a file by name as another program would; INVALID_HANDLE_VALUE when
// refused.
HANDLE openAs(const fs::path& path, DWORD access, DWORD share) {
    return ::CreateFileW(platform::nativePath(path).c_str(), access, share, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

bool opens(const fs::path& path, DWORD access, DWORD share) {
    const HANDLE handle = openAs(path, access, share);
    if (handle == INVALID_HANDLE_VALUE) return false;
    ::CloseHandle(handle);
    return true;
}

struct Trigger {
    int failAt = -1;  // the call numbered failAt (0 = the first) fails
    DWORD error = 0;
    int calls = 0;
    bool fire() { return calls++ == failAt; }
    // The call `skip` calls after the next one fails.
    void next(DWORD why, int skip = 0) {
        failAt = calls + skip;
        error = why;
    }
};

// Makes chosen calls of the layer fail with a Win32 error, through its table.
class Faults {
public:
    static inline Trigger flush, write, close, rename;

    Faults() {
        flush = write = close = rename = Trigger{};
        windows::SystemCalls& calls = windows::systemCalls();
        live_ = calls;
        calls.flushFileBuffers = [](HANDLE handle) -> BOOL {
            if (flush.fire()) return ::SetLastError(flush.error), FALSE;
            return live_.flushFileBuffers(handle);
        };
        calls.writeFile = [](HANDLE handle, LPCVOID buffer, DWORD count, LPDWORD put,
                             LPOVERLAPPED overlapped) -> BOOL {
            if (write.fire()) return ::SetLastError(write.error), FALSE;
            return live_.writeFile(handle, buffer, count, put, overlapped);
        };
        calls.closeHandle = [](HANDLE handle) -> BOOL {
            if (close.fire()) {
                live_.closeHandle(handle);  // released all the same
                return ::SetLastError(close.error), FALSE;
            }
            return live_.closeHandle(handle);
        };
        calls.ntSetInformationFile = [](HANDLE handle, PIO_STATUS_BLOCK status, PVOID information,
                                        ULONG length, FILE_INFORMATION_CLASS kind) -> NTSTATUS {
            constexpr int fileRenameInformation = 10;
            if (kind == fileRenameInformation && rename.fire())
                return static_cast<NTSTATUS>(0xC0000022L);  // STATUS_ACCESS_DENIED
            return live_.ntSetInformationFile(handle, status, information, length, kind);
        };
    }
    ~Faults() { windows::resetSystemCalls(); }
    Faults(const Faults&) = delete;
    Faults& operator=(const Faults&) = delete;

private:
    static inline windows::SystemCalls live_{};
};

TEST(WindowsPaths, NormalAndNativeForms) {
    const std::wstring here = fs::current_path().native();
    const std::wstring drive = here.substr(0, 2);
    struct Case {
        std::wstring input;
        std::wstring normal;  // empty: refused with "local_windows_path"
        std::wstring native;  // empty: refused with "local_windows_path"
    };
    const Case cases[] = {
        {L"C:/a/./b/../c", L"C:\\a\\c", L"\\\\?\\C:\\a\\.\\b\\..\\c"},
        {L"C:\\a\\", L"C:\\a\\", L"\\\\?\\C:\\a\\"},
        {L"C:\\a\\b\\..", L"C:\\a\\", L"\\\\?\\C:\\a\\b\\.."},
        {L"C:\\..\\a", L"C:\\a", L"\\\\?\\C:\\..\\a"},
        {L"C:\\a//b", L"C:\\a\\b", L"\\\\?\\C:\\a\\\\b"},
        {L"C:\\a/b", L"C:\\a\\b", L"\\\\?\\C:\\a\\b"},
        // the verbatim prefix is removed by the normal form and kept by the
        // native one
        {L"\\\\?\\C:\\a", L"C:\\a", L"\\\\?\\C:\\a"},
        {L"\\\\?\\C:\\a\\..\\b", L"C:\\b", L"\\\\?\\C:\\a\\..\\b"},
        // relative paths join the current directory; a root without a drive
        // takes the current directory's drive
        {L"x", here + L"\\x", L"\\\\?\\" + here + L"\\x"},
        {L"\\top", drive + L"\\top", L"\\\\?\\" + drive + L"\\top"},
        // network paths and the empty path are refused
        {L"\\\\server\\share\\a", L"", L""},
        {L"//server/share", L"", L""},
        {L"", L"", L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(windows::narrow(c.input));
        if (c.normal.empty())
            EXPECT_CODE(platform::normalAbsolute(c.input), "local_windows_path");
        else
            EXPECT_EQ(platform::normalAbsolute(c.input).native(), c.normal);
        if (c.native.empty())
            EXPECT_CODE(platform::nativePath(c.input), "local_windows_path");
        else
            EXPECT_EQ(platform::nativePath(c.input).native(), c.native);
    }
}

TEST(WindowsEntries, PresentNoLinkAndProbe) {
    TempDir dir;
    writeFile(dir / "file", "x");
    fs::create_directory(dir / "sub");
    struct Case {
        const char* name;
        bool present;
        Kind kind;
    };
    const Case cases[] = {
        {"file", true, Kind::Regular},
        {"sub", true, Kind::Directory},
        {"missing", false, Kind::Missing},
        {"missing/child", false, Kind::Missing},
        {"file/child", false, Kind::Missing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir / c.name;
        EXPECT_EQ(platform::present(path), c.present);
        EXPECT_EQ(platform::probe(path), c.kind);
        if (c.present)
            EXPECT_NO_THROW(platform::noLink(path));
        else
            EXPECT_CODE(platform::noLink(path), "reparse_point");
        EXPECT_EQ(Directory::open(dir.path(), false).kind(c.name), c.kind);
    }
}

TEST(WindowsEntries, LinksAreReportedAsThemselves) {
    TempDir dir;
    fs::create_directory(dir / "sub");
    writeFile(dir / "sub/file", "x");
    if (!makeLink(dir / "dirlink", dir / "sub", true) ||
        !makeLink(dir / "dangling", dir / "nowhere", false))
        GTEST_SKIP() << noLinks;
    const Directory held = Directory::open(dir.path(), false);
    for (const char* name : {"dirlink", "dangling"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(platform::present(dir / name));
        EXPECT_EQ(platform::probe(dir / name), Kind::Link);
        EXPECT_CODE(platform::noLink(dir / name), "reparse_point");
        EXPECT_EQ(held.kind(name), Kind::Link);
    }
    // A path through a link stops at the link.
    EXPECT_EQ(held.kind("dirlink/file"), Kind::Link);
    EXPECT_CODE(Directory::open(dir / "dirlink", false), "reparse_point");
    EXPECT_CODE(Directory::open(dir / "dirlink/deeper", true), "reparse_point");
    EXPECT_FALSE(fs::exists(dir / "sub/deeper"));
    EXPECT_CODE(held.child("dirlink", false), "reparse_point");
    EXPECT_CODE(File(held, "dirlink/file", File::Mode::Read), "file_open_or_lock");
    EXPECT_CODE(File(dir / "dangling", File::Mode::Read), "not_regular_file");
    EXPECT_CODE(File(held, "dangling", File::Mode::Lock), "not_regular_file");
    EXPECT_CODE(File(held, "dangling", File::Mode::New), "file_open_or_lock");
    // A tree holding a link is left whole; the link's target is untouched.
    fs::create_directory(dir / "tree");
    writeFile(dir / "tree/a", "a");
    ASSERT_TRUE(makeLink(dir / "tree/out", dir / "sub", true));
    EXPECT_FALSE(held.removeTree("tree"));
    EXPECT_TRUE(fs::exists(dir / "tree/a"));
    EXPECT_TRUE(fs::exists(dir / "sub/file"));
    // A walk reports the link and does not enter it.
    std::vector<std::pair<std::string, Kind>> seen;
    held.child("tree", false).walk([&](const std::string& path, Kind kind, std::uint64_t) {
        seen.emplace_back(path, kind);
    });
    std::sort(seen.begin(), seen.end());
    const std::vector<std::pair<std::string, Kind>> expected{{"a", Kind::Regular},
                                                             {"out", Kind::Link}};
    EXPECT_EQ(seen, expected);
}

// The folder of this test program.
fs::path programFolder() {
    std::wstring self(32768, L'\0');
    self.resize(::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
    return fs::path(self).parent_path();
}

// Links the build machine made beside this program (tests/CMakeLists.txt):
// "dirlink" -> "target" (holding the file "keep" and the directory "real"),
// and "tree" holding "a" and the link "out" -> "../target". Nothing here
// changes them unless the layer is wrong.
TEST(WindowsEntries, PreparedDirectoryLinksAreRefused) {
    const fs::path fixture = programFolder() / "link-fixture";
    if (platform::probe(fixture / "dirlink") != Kind::Link)
        GTEST_SKIP() << "no prepared directory links beside this program (they are made by a "
                        "POSIX build machine for runs under Wine)";
    const Directory held = Directory::open(fixture, false);
    EXPECT_CODE(platform::noLink(fixture / "dirlink"), "reparse_point");
    EXPECT_EQ(held.kind("dirlink"), Kind::Link);
    EXPECT_EQ(held.kind("dirlink/keep"), Kind::Link);
    EXPECT_CODE(Directory::open(fixture / "dirlink", false), "reparse_point");
    EXPECT_CODE(Directory::open(fixture / "dirlink/made", true), "reparse_point");
    EXPECT_CODE(held.child("dirlink", true), "reparse_point");
    EXPECT_CODE(held.child("tree/out", false), "reparse_point");
    EXPECT_FALSE(fs::exists(fixture / "target/made"));
    EXPECT_CODE(File(held, "dirlink/keep", File::Mode::Read), "file_open_or_lock");
    EXPECT_CODE(File(held, "dirlink/new", File::Mode::New), "file_open_or_lock");
    EXPECT_FALSE(fs::exists(fixture / "target/new"));
    // What a user names is reached as the system resolves it above the last
    // level, which must be real; a command's input follows links.
    EXPECT_TRUE(Directory::named(fixture / "dirlink/real", false));
    EXPECT_CODE(Directory::named(fixture / "dirlink", false), "reparse_point");
    EXPECT_CODE(Directory::open(fixture / "dirlink/real", false), "reparse_point");
    File input = File::input(fixture / "dirlink/keep");
    EXPECT_EQ(platform::readSmall(input, 64), "keep");
    // A walk reports the link and does not enter it; a removal refuses the
    // tree and leaves it whole, the link's target too.
    std::vector<std::pair<std::string, Kind>> seen;
    held.child("tree", false).walk([&](const std::string& path, Kind kind, std::uint64_t) {
        seen.emplace_back(path, kind);
    });
    std::sort(seen.begin(), seen.end());
    const std::vector<std::pair<std::string, Kind>> expected{{"a", Kind::Regular},
                                                             {"out", Kind::Link}};
    EXPECT_EQ(seen, expected);
    EXPECT_FALSE(held.removeTree("tree"));
    EXPECT_FALSE(held.removeTree("dirlink"));
    EXPECT_EQ(readFile(fixture / "tree/a"), "a");
    EXPECT_EQ(readFile(fixture / "target/keep"), "keep");
    // Nothing is renamed onto a link, replacing or not.
    TempDir dir;
    const Directory source = Directory::open(dir.path(), false);
    platform::writeNew(source, "s", "s", Access::Private);
    EXPECT_CODE(source.publish("s", held, "dirlink", true), "reparse_point");
    EXPECT_CODE(source.publish("s", held, "dirlink", false), "reparse_point");
    EXPECT_TRUE(fs::exists(dir / "s"));
}

TEST(WindowsDirectoryChain, ChecksAndCreatesLevelByLevel) {
    TempDir dir;
    writeFile(dir / "file", "x");
    // Without create nothing is made.
    EXPECT_CODE(Directory::open(dir / "r/a/b", false), "directory_missing");
    EXPECT_FALSE(fs::exists(dir / "r"));
    const Directory made = Directory::open(dir / "r/a/b/", true);
    EXPECT_TRUE(made);
    EXPECT_TRUE(fs::is_directory(dir / "r/a/b"));
    EXPECT_EQ(made.path(), platform::normalAbsolute(dir / "r/a/b"));
    // Existing levels open again; made meanwhile counts as there.
    EXPECT_TRUE(Directory::open(dir / "r/a/b", true));
    EXPECT_TRUE(made.makeDirectory("c"));
    EXPECT_FALSE(made.makeDirectory("c"));
    EXPECT_TRUE(made.child("c/d/e", true));
    EXPECT_TRUE(fs::is_directory(dir / "r/a/b/c/d/e"));
    // A file in the chain is not a directory.
    EXPECT_CODE(Directory::open(dir / "file/below", true), "not_directory");
    EXPECT_CODE(Directory::open(dir / "file", false), "not_directory");
    // The drive root itself opens.
    EXPECT_TRUE(Directory::open(dir.path().root_path(), false));
    // A named directory resolves the levels above it.
    EXPECT_TRUE(Directory::named(dir / "n/m", true));
    EXPECT_TRUE(fs::is_directory(dir / "n/m"));
    EXPECT_CODE(Directory::named(dir / "file", false), "not_directory");
}

TEST(WindowsFile, ModesAndSharing) {
    TempDir dir;
    const Directory held = Directory::open(dir.path(), false);
    writeFile(dir / "existing", "old");
    fs::create_directory(dir / "sub");
    // New never overwrites; a directory is not a regular file.
    EXPECT_CODE(File(held, "existing", File::Mode::New), "file_open_or_lock");
    EXPECT_EQ(readFile(dir / "existing"), "old");
    EXPECT_CODE(File(held, "missing", File::Mode::Read), "file_open_or_lock");
    EXPECT_CODE(File(held, "sub", File::Mode::Read), "not_regular_file");
    EXPECT_CODE(File(held, "missing/x", File::Mode::New), "file_open_or_lock");
    {
        // Read shares reading only.
        File reading(held, "existing", File::Mode::Read);
        EXPECT_NO_THROW(File(held, "existing", File::Mode::Read));
        EXPECT_FALSE(opens(dir / "existing", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE));
        EXPECT_FALSE(opens(dir / "existing", DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE));
        EXPECT_CODE(File(held, "existing", File::Mode::Lock), "file_open_or_lock");
    }
    {
        // A lock is exclusive, in this process too, until it is released.
        File lock(held, "lock", File::Mode::Lock);
        EXPECT_CODE(File(held, "lock", File::Mode::Lock), "file_open_or_lock");
        EXPECT_CODE(File(dir / "lock", File::Mode::Lock), "file_open_or_lock");
        EXPECT_CODE(File(held, "lock", File::Mode::Read), "file_open_or_lock");
    }
    EXPECT_NO_THROW(File(dir / "lock", File::Mode::Lock));
    // A public file is read-only for everyone but stays writable through the
    // handle that made it.
    {
        File made(held, "public", File::Mode::New, Access::Public);
        made.write("bytes");
        made.flush();
        EXPECT_TRUE(made.ownerOnly());
        made.close();
    }
    EXPECT_TRUE(attributes(dir / "public") & FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(platform::readSmall(held, "public", 5), "bytes");
    EXPECT_CODE(platform::readSmall(held, "public", 4), "file_limit");
    platform::writeNew(held, "private", "p", Access::Private);
    EXPECT_FALSE(attributes(dir / "private") & FILE_ATTRIBUTE_READONLY);
    // A command's input follows links but opens only a regular file.
    EXPECT_EQ(platform::readSmall(*std::make_unique<File>(File::input(dir / "public")), 64),
              "bytes");
    // CreateFileW opens no directory without backup semantics.
    EXPECT_CODE(File::input(dir / "sub"), "file_open_or_lock");
    EXPECT_CODE(File::input(dir / "missing"), "file_open_or_lock");
}

TEST(WindowsFile, FailedCallsAreCodes) {
    TempDir dir;
    const Directory held = Directory::open(dir.path(), false);
    Faults faults;
    Faults::write.next(ERROR_DISK_FULL);
    EXPECT_CODE(platform::writeNew(held, "a", "x", Access::Private), "file_write");
    Faults::flush.next(ERROR_IO_DEVICE);
    EXPECT_CODE(platform::writeNew(held, "b", "x", Access::Private), "file_flush");
    File file(held, "c", File::Mode::New);
    Faults::close.next(ERROR_INVALID_HANDLE);
    EXPECT_CODE(file.close(), "file_close");
    EXPECT_FALSE(file);
}

TEST(WindowsPublish, Cases) {
    TempDir dir;
    const Directory held = Directory::open(dir.path(), false);
    const Directory other = held.child("other", true);
    auto fresh = [&](const char* name, const char* bytes) {
        platform::writeNew(held, name, bytes, Access::Public);
    };
    fresh("target", "old");
    fs::create_directory(dir / "dir");
    // Without replace an existing name is refused; so is a directory with.
    fresh("a", "new");
    EXPECT_CODE(held.publish("a", held, "target", false), "publish_target_exists");
    EXPECT_CODE(held.publish("a", held, "dir", true), "publish_target_exists");
    // With replace a read-only regular file is replaced.
    held.publish("a", held, "target", true);
    EXPECT_EQ(readFile(dir / "target"), "new");
    EXPECT_FALSE(fs::exists(dir / "a"));
    // Into another held directory, and a whole directory.
    fresh("b", "b");
    held.publish("b", other, "b", false);
    EXPECT_EQ(readFile(dir / "other/b"), "b");
    writeFile(dir / "tree/x", "x");
    held.publish("tree", other, "tree", false);
    EXPECT_EQ(readFile(dir / "other/tree/x"), "x");
    EXPECT_CODE(held.publish("missing", held, "somewhere", false), "publish_failed");
    if (makeLink(dir / "link", dir / "target", false)) {
        fresh("c", "c");
        EXPECT_CODE(held.publish("c", held, "link", true), "reparse_point");
        EXPECT_CODE(held.publish("c", held, "link", false), "reparse_point");
    }
}

TEST(WindowsPublish, FailedFlushUndoesARenameAndAFailedRenameChangesNothing) {
    TempDir dir;
    const Directory held = Directory::open(dir.path(), false);
    platform::writeNew(held, "a", "a", Access::Private);
    platform::writeNew(held, "old", "old", Access::Public);
    platform::writeNew(held, "b", "b", Access::Private);
    Faults faults;
    Faults::flush.next(ERROR_IO_DEVICE);
    EXPECT_CODE(held.publish("a", held, "fresh", false), "publish_failed");
    EXPECT_EQ(readFile(dir / "a"), "a");
    EXPECT_FALSE(fs::exists(dir / "fresh"));
    // The undo is itself a rename; when it fails too, both names stay.
    Faults::flush.next(ERROR_IO_DEVICE);
    Faults::rename.next(ERROR_ACCESS_DENIED, 1);
    EXPECT_CODE(held.publish("a", held, "fresh", false), "publish_undo_failed");
    EXPECT_EQ(readFile(dir / "fresh"), "a");
    // A replace whose rename fails leaves the old file, read-only as before.
    Faults::rename.next(ERROR_ACCESS_DENIED);
    EXPECT_CODE(held.publish("b", held, "old", true), "publish_failed");
    EXPECT_EQ(readFile(dir / "old"), "old");
    EXPECT_TRUE(attributes(dir / "old") & FILE_ATTRIBUTE_READONLY);
}

TEST(WindowsTree, RemoveTreeAndWalk) {
    TempDir dir;
    const Directory held = Directory::open(dir.path(), false);
    // On Windows a directory still open elsewhere is not removed (only marked
    // for removal), so no handle below the tree stays open.
    platform::writeNew(held.child("tree/a/b", true), "ro", "r", Access::Public);
    platform::writeNew(held, "tree/top", "t", Access::Private);
    std::vector<std::pair<std::string, Kind>> seen;
    held.child("tree", false).walk([&](const std::string& path, Kind kind, std::uint64_t) {
        seen.emplace_back(path, kind);
    });
    const std::vector<std::pair<std::string, Kind>> expected{
        {"a", Kind::Directory}, {"a/b", Kind::Directory}, {"a/b/ro", Kind::Regular},
        {"top", Kind::Regular}};
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, expected);
    // A read-only file is no obstacle; a missing tree is gone already; a file
    // is not a tree.
    EXPECT_FALSE(held.removeTree("tree/top"));
    EXPECT_TRUE(held.removeTree("tree"));
    EXPECT_FALSE(fs::exists(dir / "tree"));
    EXPECT_TRUE(held.removeTree("tree"));
    platform::writeNew(held, "gone", "g", Access::Public);
    held.removeFile("gone");
    EXPECT_FALSE(fs::exists(dir / "gone"));
}

TEST(WindowsStage, CommitFlushesAndPublishesReadOnlyFiles) {
    TempDir dir;
    const Directory held = Directory::open(dir.path(), false);
    const Directory releases = held.child("releases", true);
    {
        platform::Stage stage(held, ".stage-", "stage_exists");
        File program = stage.create("bin/client.exe", Access::Program);
        program.write("program");
        stage.finish(std::move(program));
        File data = stage.create("data", Access::Private);
        data.write("data");
        stage.finish(std::move(data));
        stage.commit(releases, "7-release");
    }
    EXPECT_EQ(readFile(dir / "releases/7-release/bin/client.exe"), "program");
    EXPECT_TRUE(attributes(dir / "releases/7-release/bin/client.exe") & FILE_ATTRIBUTE_READONLY);
    EXPECT_FALSE(attributes(dir / "releases/7-release/data") & FILE_ATTRIBUTE_READONLY);
    // Nothing but the release and the other directory is left.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"releases"});
    {
        // A stage that is not committed is removed, read-only files and all.
        platform::Stage stage(held, ".stage-", "stage_exists");
        File file = stage.create("x/y", Access::Public);
        stage.finish(std::move(file));
    }
    names.clear();
    for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"releases"});
}

// The helper client built beside this test program.
fs::path clientProgram() { return programFolder() / "kelvaris-test-client.exe"; }

// A release directory holding the helper client as its entrypoint.
struct Release {
    TempDir dir;
    fs::path executable;
    Release() {
        fs::create_directories(dir / "release");
        fs::copy_file(clientProgram(), dir / "release/client.exe");
        executable = platform::nativePath(dir / "release/client.exe");
    }
    int run(std::string exitCode) {
        writeFile(dir / "release/exit-code", exitCode.empty() ? "0" : exitCode);
        const Directory release = Directory::open(dir / "release", false);
        const File program(release, "client.exe", File::Mode::Read);
        return platform::runAndWait(program, release, executable);
    }
};

TEST(WindowsRunAndWait, ExitCodesDirectoryAndCommandLine) {
    Release release;
    EXPECT_EQ(release.run(""), 0);
    // The command line is the quoted path alone; the current directory is
    // the release directory (the client wrote there).
    EXPECT_EQ(readFile(release.dir / "release/command-line"),
              "\"" + windows::narrow(release.executable.native()) + "\"");
    EXPECT_EQ(release.run("3"), 1);
    EXPECT_EQ(release.run("-1"), 1);
    EXPECT_EQ(release.run("0"), 0);
}

TEST(WindowsRunAndWait, LaunchFailures) {
    Release release;
    writeFile(release.dir / "release/not-a-program.exe", "text");
    const Directory directory = Directory::open(release.dir / "release", false);
    const File text(directory, "not-a-program.exe", File::Mode::Read);
    EXPECT_CODE(platform::runAndWait(text, directory,
                                     platform::nativePath(release.dir / "release/not-a-program.exe")),
                "launch_create");
    EXPECT_CODE(platform::runAndWait(File(), directory, release.executable), "launch_create");
}

TEST(WindowsRunAndWait, TheHeldEntrypointCannotBeReplaced) {
    Release release;
    const Directory directory = Directory::open(release.dir / "release", false);
    const File program(directory, "client.exe", File::Mode::Read);
    const fs::path path = release.dir / "release/client.exe";
    // Nobody may write, delete or rename the checked file while it is held.
    EXPECT_FALSE(opens(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE));
    EXPECT_FALSE(opens(path, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE));
    EXPECT_FALSE(::MoveFileExW(platform::nativePath(path).c_str(),
                               platform::nativePath(release.dir / "release/moved.exe").c_str(), 0));
    EXPECT_EQ(platform::runAndWait(program, directory, release.executable), 0);
}

TEST(WindowsRunAndWait, TheDirectoryAboveTheHeldEntrypointCannotBeRenamed) {
    Release release;
    const Directory directory = Directory::open(release.dir / "release", false);
    const File program(directory, "client.exe", File::Mode::Read);
    const BOOL moved =
        ::MoveFileExW(platform::nativePath(release.dir / "release").c_str(),
                      platform::nativePath(release.dir / "elsewhere").c_str(), 0);
    if (moved) {
        ::MoveFileExW(platform::nativePath(release.dir / "elsewhere").c_str(),
                      platform::nativePath(release.dir / "release").c_str(), 0);
        GTEST_SKIP() << "this system renames a directory with open files inside; Windows "
                        "refuses to (see docs/WINDOWS.md)";
    }
    SUCCEED();
}

// Moves between held directories: no replace, the codes of publish.
TEST(WindowsDirectory, MoveListSizeAndFreeSpace) {
    TempDir dir;
    const Directory held = Directory::open(dir.path(), false);
    const Directory other = held.child("other", true);
    platform::writeNew(held, "a", "alpha", Access::Public);
    platform::writeNew(other, "taken", "t", Access::Private);
    EXPECT_CODE(held.move("a", other, "taken"), "publish_target_exists");
    EXPECT_CODE(held.move("missing", other, "b"), "publish_failed");
    held.move("a", other, "b");
    EXPECT_FALSE(fs::exists(dir / "a"));
    EXPECT_EQ(readFile(dir / "other/b"), "alpha");
    EXPECT_EQ(readFile(dir / "other/taken"), "t");
    // A directory moves with what it holds.
    platform::writeNew(held.child("tree/deep", true), "f", "f", Access::Private);
    held.move("tree", other, "tree");
    EXPECT_EQ(readFile(dir / "other/tree/deep/f"), "f");

    std::vector<std::pair<std::string, Kind>> listed;
    other.list([&](const std::string& name, Kind kind) { listed.emplace_back(name, kind); });
    std::sort(listed.begin(), listed.end());
    const std::vector<std::pair<std::string, Kind>> expected{
        {"b", Kind::Regular}, {"taken", Kind::Regular}, {"tree", Kind::Directory}};
    EXPECT_EQ(listed, expected);

    const std::uint64_t free = held.freeBytes();
    EXPECT_GT(free, 0u);
    EXPECT_EQ(free % 512, 0u);  // whole sectors
}

// The lock holds a second handle of the directory that shares no delete: a
// second taker through another handle fails, and nobody can rename the
// directory meanwhile; it ends with the Directory.
TEST(WindowsDirectory, LockExclusiveHoldsTheDirectoryItself) {
    TempDir dir;
    fs::create_directory(dir / "store");
    {
        const Directory first = Directory::open(dir / "store", false);
        first.lockExclusive();
        EXPECT_CODE(first.lockExclusive(), "file_open_or_lock");
        const Directory second = Directory::open(dir / "store", false);
        EXPECT_CODE(second.lockExclusive(), "file_open_or_lock");
        // Work inside the locked directory goes on.
        platform::writeNew(first, "inside", "i", Access::Private);
        first.move("inside", first, "renamed");
        EXPECT_FALSE(::MoveFileW(platform::nativePath(dir / "store").c_str(),
                                 platform::nativePath(dir / "moved").c_str()));
        EXPECT_TRUE(fs::is_directory(dir / "store"));
    }
    const Directory again = Directory::open(dir / "store", false);
    EXPECT_NO_THROW(again.lockExclusive());
}

TEST(WindowsFile, SizeSeekAccessAndClone) {
    TempDir dir;
    const Directory held = Directory::open(dir.path(), false);
    {
        File file(held, "log", File::Mode::New, Access::Private);
        file.write("12345");
        EXPECT_EQ(file.size(), 5u);
    }
    {
        // Append: an existing file only, shared with no one, read from the
        // start; seekToEnd moves the writes past what is there.
        EXPECT_CODE(File(held, "missing", File::Mode::Append), "file_open_or_lock");
        File file(held, "log", File::Mode::Append);
        EXPECT_CODE(File(held, "log", File::Mode::Read), "file_open_or_lock");
        std::uint8_t first[2] = {};
        ASSERT_EQ(file.read(first, 2), 2u);
        EXPECT_EQ(first[0], '1');
        file.seekToEnd();
        file.write("678");
        EXPECT_EQ(file.size(), 8u);
    }
    EXPECT_EQ(readFile(dir / "log"), "12345678");
    // setAccess works through a handle opened for reading only.
    {
        File reader(held, "log", File::Mode::Read);
        reader.setAccess(Access::Public);
        EXPECT_TRUE(attributes(dir / "log") & FILE_ATTRIBUTE_READONLY);
        reader.setAccess(Access::Private);
        EXPECT_FALSE(attributes(dir / "log") & FILE_ATTRIBUTE_READONLY);
        reader.setAccess(Access::Program);
        EXPECT_TRUE(attributes(dir / "log") & FILE_ATTRIBUTE_READONLY);
    }
}

// Shared blocks only where the volume counts block references (ReFS); on
// every other volume (NTFS) false, with the copy left empty for the bytes.
TEST(WindowsFile, CloneSharesBlocksOnlyWhereTheVolumeCan) {
    TempDir dir;
    const Directory held = Directory::open(dir.path(), false);
    platform::writeNew(held, "source", "12345678", Access::Public);
    File source(held, "source", File::Mode::Read);
    File copy(held, "copy", File::Mode::New, Access::Private);
    DWORD flags = 0;
    ASSERT_TRUE(::GetVolumeInformationByHandleW(windows::handleOf(copy.handle()), nullptr, 0,
                                                nullptr, nullptr, &flags, nullptr, 0));
    const bool refcounting = flags & 0x08000000;  // FILE_SUPPORTS_BLOCK_REFCOUNTING
    const bool cloned = copy.cloneFrom(source);
    EXPECT_EQ(cloned, refcounting);
    EXPECT_EQ(copy.size(), cloned ? 8u : 0u);
    if (!cloned) return;
    std::uint8_t bytes[8] = {};
    ASSERT_EQ(copy.read(bytes, sizeof bytes), 8u);
    EXPECT_EQ(std::string(bytes, bytes + 8), "12345678");
}

// A finished file moved into the stage: it is flushed, made read-only as
// asked, and published with the stage; the place it came from is empty.
TEST(WindowsStage, MoveInTakesAFinishedFile) {
    TempDir dir;
    const Directory held = Directory::open(dir.path(), false);
    const Directory downloads = held.child("downloads", true);
    const Directory releases = held.child("releases", true);
    // Read-only already (a kept download): the move and the flush still work.
    platform::writeNew(downloads, "part-1", "one", Access::Public);
    platform::writeNew(downloads.child("sub", true), "part-2", "two", Access::Private);
    {
        platform::Stage stage(held, ".stage-", "stage_exists");
        stage.moveIn(downloads, "part-1", "data/one.bin", Access::Public);
        stage.moveIn(downloads, "sub/part-2", "two.bin", Access::Private);
        stage.commit(releases, "1-release");
    }
    EXPECT_EQ(readFile(dir / "releases/1-release/data/one.bin"), "one");
    EXPECT_EQ(readFile(dir / "releases/1-release/two.bin"), "two");
    EXPECT_TRUE(attributes(dir / "releases/1-release/data/one.bin") & FILE_ATTRIBUTE_READONLY);
    EXPECT_FALSE(attributes(dir / "releases/1-release/two.bin") & FILE_ATTRIBUTE_READONLY);
    EXPECT_FALSE(fs::exists(dir / "downloads/part-1"));
    EXPECT_FALSE(fs::exists(dir / "downloads/sub/part-2"));
}

TEST(WindowsFolders, LocalDataFolderIsAnAbsoluteDrivePath) {
    const std::optional<fs::path> folder = platform::localDataFolder();
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(platform::normalAbsolute(*folder), *folder);
}

}  // namespace
}  // namespace kelvaris::testing

#endif  // _WIN32
