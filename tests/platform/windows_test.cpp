// The Windows platform layer on real files, links and processes.
#ifdef _WIN32
#include "platform/windows/system_calls.hpp"

#include <algorithm>
#include <functional>
#include <optional>

#include "support/test_support.hpp"

namespace kelvaris::testing {
namespace {
using update::platform::Existing;
using update::platform::Missing;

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

// A hard link made by the system; false when this system makes none.
bool makeHardLink(const fs::path& link, const fs::path& target) {
    return ::CreateHardLinkW(platform::nativePath(link).c_str(),
                             platform::nativePath(target).c_str(), nullptr) != 0;
}

constexpr const char* noHardLinks =
    "this system makes no hard links here (CreateHardLinkW failed: a volume without them, "
    "such as FAT); see docs/WINDOWS.md";

// NTSTATUS values the NT calls answer, as the layer sees them.
constexpr DWORD statusAccessDenied = 0xC0000022;
constexpr DWORD statusDiskFull = 0xC000007F;
constexpr DWORD statusDiskQuotaExceeded = 0xC0000802;
constexpr DWORD statusNotSupported = 0xC00000BB;
constexpr DWORD statusInvalidDeviceRequest = 0xC0000010;
constexpr DWORD statusNotSameDevice = 0xC00000D4;
constexpr DWORD statusTooManyLinks = 0xC0000265;
constexpr DWORD errorDiskQuotaExceeded = 1295;  // not in the toolchain's headers

struct Trigger {
    int failAt = -1;  // the call numbered failAt (0 = the first) fails
    DWORD error = 0;  // a Win32 error, or an NTSTATUS for the NT calls
    int calls = 0;
    bool every = false;  // every call fails
    bool fire() { return calls++ == failAt || every; }
    // The call `skip` calls after the next one fails.
    void next(DWORD why, int skip = 0) {
        failAt = calls + skip;
        error = why;
    }
    void all(DWORD why) {
        every = true;
        error = why;
    }
};

// Makes chosen calls of the layer fail, through its table: a Win32 call with
// its error set, an NT call with its status. `create` counts only the opens
// that may create an entry, `link` and `rename` only the naming calls, and
// `disposeEx` only the POSIX-semantics removal (as a system without it
// answers).
class Faults {
public:
    static inline Trigger flush, write, close, rename, link, create, disposeEx;
    // Refuses an open for writing of an existing read-only file with
    // STATUS_ACCESS_DENIED, as Windows does; Wine run by root opens it.
    static inline bool readOnlyRefusesWriting = false;

    Faults() {
        flush = write = close = rename = link = create = disposeEx = Trigger{};
        readOnlyRefusesWriting = false;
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
            constexpr int fileLinkInformation = 11;
            if (kind == fileRenameInformation && rename.fire())
                return static_cast<NTSTATUS>(rename.error);
            if (kind == fileLinkInformation && link.fire())
                return static_cast<NTSTATUS>(link.error);
            return live_.ntSetInformationFile(handle, status, information, length, kind);
        };
        calls.ntCreateFile = [](PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                                PIO_STATUS_BLOCK status, PLARGE_INTEGER allocation,
                                ULONG fileAttributes, ULONG share, ULONG disposition,
                                ULONG options, PVOID extended, ULONG extendedLength) -> NTSTATUS {
            if (disposition != FILE_OPEN && create.fire())
                return static_cast<NTSTATUS>(create.error);
            const NTSTATUS opened = live_.ntCreateFile(handle, access, attributes, status,
                                                       allocation, fileAttributes, share,
                                                       disposition, options, extended,
                                                       extendedLength);
            BY_HANDLE_FILE_INFORMATION info{};
            if (readOnlyRefusesWriting && opened >= 0 &&
                (access & (FILE_WRITE_DATA | FILE_APPEND_DATA)) &&
                status->Information != FILE_CREATED &&
                live_.getFileInformationByHandle(*handle, &info) &&
                (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) &&
                !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
                live_.closeHandle(*handle);
                *handle = nullptr;
                return static_cast<NTSTATUS>(statusAccessDenied);
            }
            return opened;
        };
        calls.setFileInformationByHandle = [](HANDLE handle, FILE_INFO_BY_HANDLE_CLASS kind,
                                              LPVOID buffer, DWORD size) -> BOOL {
            constexpr int fileDispositionInfoEx = 21;
            if (kind == fileDispositionInfoEx && disposeEx.fire())
                return ::SetLastError(disposeEx.error), FALSE;
            return live_.setFileInformationByHandle(handle, kind, buffer, size);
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
        EXPECT_EQ(Directory::open(dir.path(), Missing::Fail).kind(c.name), c.kind);
    }
}

TEST(WindowsEntries, LinksAreReportedAsThemselves) {
    TempDir dir;
    fs::create_directory(dir / "sub");
    writeFile(dir / "sub/file", "x");
    if (!makeLink(dir / "dirlink", dir / "sub", true) ||
        !makeLink(dir / "dangling", dir / "nowhere", false))
        GTEST_SKIP() << noLinks;
    const Directory held = Directory::open(dir.path(), Missing::Fail);
    for (const char* name : {"dirlink", "dangling"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(platform::present(dir / name));
        EXPECT_EQ(platform::probe(dir / name), Kind::Link);
        EXPECT_CODE(platform::noLink(dir / name), "reparse_point");
        EXPECT_EQ(held.kind(name), Kind::Link);
    }
    // A path through a link stops at the link.
    EXPECT_EQ(held.kind("dirlink/file"), Kind::Link);
    EXPECT_CODE(Directory::open(dir / "dirlink", Missing::Fail), "reparse_point");
    EXPECT_CODE(Directory::open(dir / "dirlink/deeper", Missing::Create), "reparse_point");
    EXPECT_FALSE(fs::exists(dir / "sub/deeper"));
    EXPECT_CODE(held.child("dirlink", Missing::Fail), "reparse_point");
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
    held.child("tree", Missing::Fail).walk([&](const std::string& path, Kind kind, std::uint64_t) {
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
    const Directory held = Directory::open(fixture, Missing::Fail);
    EXPECT_CODE(platform::noLink(fixture / "dirlink"), "reparse_point");
    EXPECT_EQ(held.kind("dirlink"), Kind::Link);
    EXPECT_EQ(held.kind("dirlink/keep"), Kind::Link);
    EXPECT_CODE(Directory::open(fixture / "dirlink", Missing::Fail), "reparse_point");
    EXPECT_CODE(Directory::open(fixture / "dirlink/made", Missing::Create), "reparse_point");
    EXPECT_CODE(held.child("dirlink", Missing::Create), "reparse_point");
    EXPECT_CODE(held.child("tree/out", Missing::Fail), "reparse_point");
    EXPECT_FALSE(fs::exists(fixture / "target/made"));
    EXPECT_CODE(File(held, "dirlink/keep", File::Mode::Read), "file_open_or_lock");
    EXPECT_CODE(File(held, "dirlink/new", File::Mode::New), "file_open_or_lock");
    EXPECT_FALSE(fs::exists(fixture / "target/new"));
    // What a user names is reached as the system resolves it above the last
    // level, which must be real; a command's input follows links.
    EXPECT_TRUE(Directory::named(fixture / "dirlink/real", Missing::Fail));
    EXPECT_CODE(Directory::named(fixture / "dirlink", Missing::Fail), "reparse_point");
    EXPECT_CODE(Directory::open(fixture / "dirlink/real", Missing::Fail), "reparse_point");
    File input = File::input(fixture / "dirlink/keep");
    EXPECT_EQ(platform::readSmall(input, 64), "keep");
    // A walk reports the link and does not enter it; a removal refuses the
    // tree and leaves it whole, the link's target too.
    std::vector<std::pair<std::string, Kind>> seen;
    held.child("tree", Missing::Fail).walk([&](const std::string& path, Kind kind, std::uint64_t) {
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
    const Directory source = Directory::open(dir.path(), Missing::Fail);
    platform::writeNew(source, "s", "s", Access::Private);
    EXPECT_CODE(source.publish("s", held, "dirlink", Existing::Replace), "reparse_point");
    EXPECT_CODE(source.publish("s", held, "dirlink", Existing::Refuse), "reparse_point");
    EXPECT_TRUE(fs::exists(dir / "s"));
}

TEST(WindowsDirectoryChain, ChecksAndCreatesLevelByLevel) {
    TempDir dir;
    writeFile(dir / "file", "x");
    // Without create nothing is made.
    EXPECT_CODE(Directory::open(dir / "r/a/b", Missing::Fail), "directory_missing");
    EXPECT_FALSE(fs::exists(dir / "r"));
    const Directory made = Directory::open(dir / "r/a/b/", Missing::Create);
    EXPECT_TRUE(made);
    EXPECT_TRUE(fs::is_directory(dir / "r/a/b"));
    EXPECT_EQ(made.path(), platform::normalAbsolute(dir / "r/a/b"));
    // Existing levels open again; made meanwhile counts as there.
    EXPECT_TRUE(Directory::open(dir / "r/a/b", Missing::Create));
    EXPECT_TRUE(made.makeDirectory("c"));
    EXPECT_FALSE(made.makeDirectory("c"));
    EXPECT_TRUE(made.child("c/d/e", Missing::Create));
    EXPECT_TRUE(fs::is_directory(dir / "r/a/b/c/d/e"));
    // A file in the chain is not a directory.
    EXPECT_CODE(Directory::open(dir / "file/below", Missing::Create), "not_directory");
    EXPECT_CODE(Directory::open(dir / "file", Missing::Fail), "not_directory");
    // The drive root itself opens.
    EXPECT_TRUE(Directory::open(dir.path().root_path(), Missing::Fail));
    // A named directory resolves the levels above it.
    EXPECT_TRUE(Directory::named(dir / "n/m", Missing::Create));
    EXPECT_TRUE(fs::is_directory(dir / "n/m"));
    EXPECT_CODE(Directory::named(dir / "file", Missing::Fail), "not_directory");
}

TEST(WindowsFile, ModesAndSharing) {
    TempDir dir;
    const Directory held = Directory::open(dir.path(), Missing::Fail);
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

// A full volume is "disk_space" wherever something is written, in place of
// the call's own code; any other failure keeps that code.
TEST(WindowsFile, FailedCallsAreCodes) {
    struct Case {
        const char* name;
        Trigger* trigger;  // null: the operation sets its own
        DWORD error;
        // Runs the operation in a fresh directory of its own.
        std::function<void(const Directory&)> run;
        const char* code;
    };
    const auto newFile = [](const Directory& at) {
        platform::writeNew(at, "a", "x", Access::Private);
    };
    const auto rename = [](const Directory& at) {
        platform::writeNew(at, "from", "x", Access::Public);
        at.publish("from", at, "to", Existing::Refuse);
    };
    const auto moveIn = [](const Directory& at) {
        platform::writeNew(at, "from", "x", Access::Public);
        at.move("from", at.child("into", Missing::Create), "to");
    };
    const auto commit = [](const Directory& at) {
        const Directory releases = at.child("releases", Missing::Create);
        platform::Stage stage(at, ".stage-", "stage_exists");
        File file = stage.create("d/f", Access::Public);
        file.write("x");
        stage.finish(std::move(file));
        stage.commit(releases, "1-release");
    };
    const Case cases[] = {
        // writes and flushes of a file
        {"write full", &Faults::write, ERROR_DISK_FULL, newFile, "disk_space"},
        {"write handle full", &Faults::write, ERROR_HANDLE_DISK_FULL, newFile, "disk_space"},
        {"write quota", &Faults::write, errorDiskQuotaExceeded, newFile, "disk_space"},
        {"write device", &Faults::write, ERROR_IO_DEVICE, newFile, "file_write"},
        {"flush full", &Faults::flush, ERROR_DISK_FULL, newFile, "disk_space"},
        {"flush device", &Faults::flush, ERROR_IO_DEVICE, newFile, "file_flush"},
        // new files and directories
        {"new file full", &Faults::create, statusDiskFull, newFile, "disk_space"},
        {"new file quota", &Faults::create, statusDiskQuotaExceeded, newFile, "disk_space"},
        {"new file denied", &Faults::create, statusAccessDenied, newFile, "file_open_or_lock"},
        {"lock file full", &Faults::create, statusDiskFull,
         [](const Directory& at) { File(at, "lock", File::Mode::Lock); }, "disk_space"},
        {"make directory full", &Faults::create, statusDiskFull,
         [](const Directory& at) { at.makeDirectory("d"); }, "disk_space"},
        {"child level full", &Faults::create, statusDiskFull,
         [](const Directory& at) { at.child("a/b", Missing::Create); }, "disk_space"},
        // renames and the flushes that make them durable
        {"publish rename full", &Faults::rename, statusDiskFull, rename, "disk_space"},
        {"publish rename denied", &Faults::rename, statusAccessDenied, rename, "publish_failed"},
        {"publish flush full", nullptr, 0,
         [](const Directory& at) {
             platform::writeNew(at, "from", "x", Access::Public);
             Faults::flush.next(ERROR_DISK_FULL);  // after writeNew's own flush
             at.publish("from", at, "to", Existing::Refuse);
         },
         "disk_space"},
        {"move full", &Faults::rename, statusDiskFull, moveIn, "disk_space"},
        {"directory flush full", &Faults::flush, ERROR_DISK_FULL,
         [](const Directory& at) { at.flush(); }, "disk_space"},
        {"commit flush full", &Faults::flush, ERROR_DISK_FULL, commit, "disk_space"},
        {"commit flush device", &Faults::flush, ERROR_IO_DEVICE, commit, "file_flush"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const Directory held = Directory::open(dir.path(), Missing::Fail);
        Faults faults;
        if (c.trigger) c.trigger->next(c.error);
        EXPECT_CODE(c.run(held), c.code);
    }
    // A failed close releases the handle all the same.
    TempDir dir;
    const Directory held = Directory::open(dir.path(), Missing::Fail);
    File file(held, "c", File::Mode::New);
    Faults faults;
    Faults::close.next(ERROR_INVALID_HANDLE);
    EXPECT_CODE(file.close(), "file_close");
    EXPECT_FALSE(file);
}

TEST(WindowsPublish, Cases) {
    TempDir dir;
    const Directory held = Directory::open(dir.path(), Missing::Fail);
    const Directory other = held.child("other", Missing::Create);
    auto fresh = [&](const char* name, const char* bytes) {
        platform::writeNew(held, name, bytes, Access::Public);
    };
    fresh("target", "old");
    fs::create_directory(dir / "dir");
    // Without replace an existing name is refused; so is a directory with.
    fresh("a", "new");
    EXPECT_CODE(held.publish("a", held, "target", Existing::Refuse), "publish_target_exists");
    EXPECT_CODE(held.publish("a", held, "dir", Existing::Replace), "publish_target_exists");
    // With replace a read-only regular file is replaced.
    held.publish("a", held, "target", Existing::Replace);
    EXPECT_EQ(readFile(dir / "target"), "new");
    EXPECT_FALSE(fs::exists(dir / "a"));
    // Into another held directory, and a whole directory.
    fresh("b", "b");
    held.publish("b", other, "b", Existing::Refuse);
    EXPECT_EQ(readFile(dir / "other/b"), "b");
    writeFile(dir / "tree/x", "x");
    held.publish("tree", other, "tree", Existing::Refuse);
    EXPECT_EQ(readFile(dir / "other/tree/x"), "x");
    EXPECT_CODE(held.publish("missing", held, "somewhere", Existing::Refuse), "publish_failed");
    if (makeLink(dir / "link", dir / "target", false)) {
        fresh("c", "c");
        EXPECT_CODE(held.publish("c", held, "link", Existing::Replace), "reparse_point");
        EXPECT_CODE(held.publish("c", held, "link", Existing::Refuse), "reparse_point");
    }
}

TEST(WindowsPublish, FailedFlushUndoesARenameAndAFailedRenameChangesNothing) {
    TempDir dir;
    const Directory held = Directory::open(dir.path(), Missing::Fail);
    platform::writeNew(held, "a", "a", Access::Private);
    platform::writeNew(held, "old", "old", Access::Public);
    platform::writeNew(held, "b", "b", Access::Private);
    Faults faults;
    Faults::flush.next(ERROR_IO_DEVICE);
    EXPECT_CODE(held.publish("a", held, "fresh", Existing::Refuse), "publish_failed");
    EXPECT_EQ(readFile(dir / "a"), "a");
    EXPECT_FALSE(fs::exists(dir / "fresh"));
    // The undo is itself a rename; when it fails too, both names stay.
    Faults::flush.next(ERROR_IO_DEVICE);
    Faults::rename.next(statusAccessDenied, 1);
    EXPECT_CODE(held.publish("a", held, "fresh", Existing::Refuse), "publish_undo_failed");
    EXPECT_EQ(readFile(dir / "fresh"), "a");
    // A replace whose rename fails leaves the old file, read-only as before.
    Faults::rename.next(statusAccessDenied);
    EXPECT_CODE(held.publish("b", held, "old", Existing::Replace), "publish_failed");
    EXPECT_EQ(readFile(dir / "old"), "old");
    EXPECT_TRUE(attributes(dir / "old") & FILE_ATTRIBUTE_READONLY);
}

TEST(WindowsTree, RemoveTreeAndWalk) {
    TempDir dir;
    const Directory held = Directory::open(dir.path(), Missing::Fail);
    // On Windows a directory still open elsewhere is not removed (only marked
    // for removal), so no handle below the tree stays open.
    platform::writeNew(held.child("tree/a/b", Missing::Create), "ro", "r", Access::Public);
    platform::writeNew(held, "tree/top", "t", Access::Private);
    std::vector<std::pair<std::string, Kind>> seen;
    held.child("tree", Missing::Fail).walk([&](const std::string& path, Kind kind, std::uint64_t) {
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

// True when this system makes hard links in dir (a probe of its own).
bool hardLinksIn(const fs::path& dir) {
    writeFile(dir / "link-probe", "p");
    const bool made = makeHardLink(dir / "link-probe-2", dir / "link-probe");
    fs::remove(dir / "link-probe-2");
    fs::remove(dir / "link-probe");
    return made;
}

// True when this system removes names with the POSIX-semantics disposition
// (FileDispositionInfoEx); asked on a file of its own with no flag set, which
// removes nothing.
bool posixDispositionIn(const fs::path& dir) {
    writeFile(dir / "disposition-probe", "p");
    const HANDLE handle = openAs(dir / "disposition-probe", DELETE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    FILE_DISPOSITION_INFO_EX keep{0};
    const bool has = handle != INVALID_HANDLE_VALUE &&
                     ::SetFileInformationByHandle(handle, static_cast<FILE_INFO_BY_HANDLE_CLASS>(21),
                                                  &keep, sizeof keep);
    if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
    fs::remove(dir / "disposition-probe");
    return has;
}

// A removal only takes names away. The read-only attribute belongs to the
// file, so the other name of a read-only file keeps it and its bytes.
// `classic`: the POSIX-semantics disposition is refused (as an older Windows
// refuses the class), so the attribute is cleared to remove the name and
// must be set again.
void removeOneName(bool classic) {
    struct Case {
        const char* name;
        bool tree;       // removeTree("tree"), else removeFile("tree/sub/f")
        bool otherName;  // the file has a second name outside the tree
    };
    const Case cases[] = {
        {"one file", false, true},
        {"a tree", true, true},
        // a file with one name goes, read-only or not
        {"single name", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const Directory held = Directory::open(dir.path(), Missing::Fail);
        platform::writeNew(held.child("tree/sub", Missing::Create), "f", "bytes", Access::Public);
        if (c.otherName) {
            ASSERT_TRUE(makeHardLink(dir / "kept", dir / "tree/sub/f"));
        }
        {
            Faults faults;
            if (classic) Faults::disposeEx.all(ERROR_INVALID_PARAMETER);
            if (c.tree)
                EXPECT_TRUE(held.removeTree("tree"));
            else
                held.removeFile("tree/sub/f");
            EXPECT_GT(Faults::disposeEx.calls, 0);
        }
        EXPECT_FALSE(fs::exists(dir / (c.tree ? "tree" : "tree/sub/f")));
        if (!c.otherName) continue;
        EXPECT_EQ(readFile(dir / "kept"), "bytes");
        EXPECT_TRUE(attributes(dir / "kept") & FILE_ATTRIBUTE_READONLY);
        EXPECT_EQ(File(held, "kept", File::Mode::Read).linkCount(), 1u);
    }
}

TEST(WindowsTree, RemovingOneNameLeavesTheOtherReadOnly) {
    TempDir probe;
    if (!hardLinksIn(probe.path())) GTEST_SKIP() << noHardLinks;
    removeOneName(true);
}

TEST(WindowsTree, RemovingOneNameWithPosixSemanticsLeavesTheOtherReadOnly) {
    TempDir probe;
    if (!hardLinksIn(probe.path())) GTEST_SKIP() << noHardLinks;
    if (!posixDispositionIn(probe.path()))
        GTEST_SKIP() << "Wine has no POSIX-semantics removal (FileDispositionInfoEx; Windows 10 "
                        "1709 and later have it); the classic removal is tested by "
                        "RemovingOneNameLeavesTheOtherReadOnly (see docs/WINDOWS.md)";
    removeOneName(false);
}

TEST(WindowsStage, CommitFlushesAndPublishesReadOnlyFiles) {
    TempDir dir;
    const Directory held = Directory::open(dir.path(), Missing::Fail);
    const Directory releases = held.child("releases", Missing::Create);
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
        const Directory release = Directory::open(dir / "release", Missing::Fail);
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
    const Directory directory = Directory::open(release.dir / "release", Missing::Fail);
    const File text(directory, "not-a-program.exe", File::Mode::Read);
    EXPECT_CODE(platform::runAndWait(text, directory,
                                     platform::nativePath(release.dir / "release/not-a-program.exe")),
                "launch_create");
    EXPECT_CODE(platform::runAndWait(File(), directory, release.executable), "launch_create");
}

TEST(WindowsRunAndWait, TheHeldEntrypointCannotBeReplaced) {
    Release release;
    const Directory directory = Directory::open(release.dir / "release", Missing::Fail);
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
    const Directory directory = Directory::open(release.dir / "release", Missing::Fail);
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
    const Directory held = Directory::open(dir.path(), Missing::Fail);
    const Directory other = held.child("other", Missing::Create);
    platform::writeNew(held, "a", "alpha", Access::Public);
    platform::writeNew(other, "taken", "t", Access::Private);
    EXPECT_CODE(held.move("a", other, "taken"), "publish_target_exists");
    EXPECT_CODE(held.move("missing", other, "b"), "publish_failed");
    held.move("a", other, "b");
    EXPECT_FALSE(fs::exists(dir / "a"));
    EXPECT_EQ(readFile(dir / "other/b"), "alpha");
    EXPECT_EQ(readFile(dir / "other/taken"), "t");
    // A directory moves with what it holds.
    platform::writeNew(held.child("tree/deep", Missing::Create), "f", "f", Access::Private);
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
        const Directory first = Directory::open(dir / "store", Missing::Fail);
        first.lockExclusive();
        EXPECT_CODE(first.lockExclusive(), "file_open_or_lock");
        const Directory second = Directory::open(dir / "store", Missing::Fail);
        EXPECT_CODE(second.lockExclusive(), "file_open_or_lock");
        // Work inside the locked directory goes on.
        platform::writeNew(first, "inside", "i", Access::Private);
        first.move("inside", first, "renamed");
        EXPECT_FALSE(::MoveFileW(platform::nativePath(dir / "store").c_str(),
                                 platform::nativePath(dir / "moved").c_str()));
        EXPECT_TRUE(fs::is_directory(dir / "store"));
    }
    const Directory again = Directory::open(dir / "store", Missing::Fail);
    EXPECT_NO_THROW(again.lockExclusive());
}

// Shared locks coexist; while one is held nobody locks the directory
// exclusively, renames it or removes it, and while an exclusive lock is held
// none is taken. Each ends with its Directory.
TEST(WindowsDirectory, LockSharedExcludesOnlyTheExclusiveLock) {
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
        // Work inside goes on (making, renaming and removing entries); the
        // directory itself stays where it is.
        platform::writeNew(first, "inside", "i", Access::Public);
        platform::writeNew(first.child("sub", Missing::Create), "gone", "g", Access::Public);
        first.move("inside", parent, "out");
        parent.move("out", first, "inside");
        first.removeFile("sub/gone");
        EXPECT_TRUE(first.removeTree("sub"));
        EXPECT_EQ(first.kind("sub"), Kind::Missing);
        EXPECT_FALSE(::MoveFileW(platform::nativePath(path).c_str(),
                                 platform::nativePath(dir / "moved").c_str()));
        EXPECT_FALSE(parent.removeTree("release"));
        EXPECT_EQ(readFile(path / "inside"), "i");
    }
    {
        const Directory exclusive = Directory::open(path, Missing::Fail);
        exclusive.lockExclusive();
        EXPECT_CODE(Directory::open(path, Missing::Fail).lockShared(), "file_open_or_lock");
        EXPECT_CODE(exclusive.lockShared(), "file_open_or_lock");
    }
    EXPECT_NO_THROW(Directory::open(path, Missing::Fail).lockShared());
    EXPECT_NO_THROW(Directory::open(path, Missing::Fail).lockExclusive());
}

TEST(WindowsFile, SizeSeekAccessAndClone) {
    TempDir dir;
    const Directory held = Directory::open(dir.path(), Missing::Fail);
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

// Two handles of one file, by any route, give one identity; another file, or
// the same file once written, gives another.
TEST(WindowsFile, IdentityNamesTheFileAndItsState) {
    TempDir dir;
    const Directory held = Directory::open(dir.path(), Missing::Fail);
    platform::writeNew(held, "a", "alpha", Access::Private);
    platform::writeNew(held, "b", "alpha", Access::Private);
    platform::FileIdentity before;
    {
        const File first(held, "a", File::Mode::Read);
        const File second(dir / "a", File::Mode::Read);
        const File other(held, "b", File::Mode::Read);
        before = first.identity();
        EXPECT_EQ(second.identity(), before);
        EXPECT_EQ(before.size, 5u);
        EXPECT_EQ(other.identity().volume, before.volume);
        EXPECT_NE(other.identity().index, before.index);
        EXPECT_EQ(first.linkCount(), 1u);
    }
    {
        File writer(held, "a", File::Mode::Append);
        writer.seekToEnd();
        writer.write("!");
    }
    const platform::FileIdentity after = File(held, "a", File::Mode::Read).identity();
    EXPECT_NE(after, before);
    EXPECT_EQ(after.index, before.index);
    EXPECT_EQ(after.size, 6u);
    EXPECT_CODE(File().identity(), "file_read");
    EXPECT_CODE(File().linkCount(), "file_read");
}

// Shared blocks only where the volume counts block references (ReFS); on
// every other volume (NTFS) false, with the copy left empty for the bytes.
TEST(WindowsFile, CloneSharesBlocksOnlyWhereTheVolumeCan) {
    TempDir dir;
    const Directory held = Directory::open(dir.path(), Missing::Fail);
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
    const Directory held = Directory::open(dir.path(), Missing::Fail);
    const Directory downloads = held.child("downloads", Missing::Create);
    const Directory releases = held.child("releases", Missing::Create);
    // Read-only already (a kept download): the move and the flush still work.
    platform::writeNew(downloads, "part-1", "one", Access::Public);
    platform::writeNew(downloads.child("sub", Missing::Create), "part-2", "two", Access::Private);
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

// Its access would change for its other names too: refused before anything
// changes.
TEST(WindowsStage, MoveInRefusesAFileWithAnotherName) {
    TempDir dir;
    const Directory held = Directory::open(dir.path(), Missing::Fail);
    const Directory downloads = held.child("downloads", Missing::Create);
    platform::writeNew(downloads, "part", "bytes", Access::Public);
    if (!makeHardLink(dir / "elsewhere", dir / "downloads/part")) GTEST_SKIP() << noHardLinks;
    platform::Stage stage(held, ".stage-", "stage_exists");
    EXPECT_CODE(stage.moveIn(downloads, "part", "data/part", Access::Public), "file_open_or_lock");
    EXPECT_CODE(stage.moveIn(downloads, "part", "data/part", Access::Private), "file_open_or_lock");
    EXPECT_EQ(readFile(dir / "downloads/part"), "bytes");
    EXPECT_TRUE(attributes(dir / "elsewhere") & FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(stage.directory().kind("data/part"), Kind::Missing);
}

// A second name made from the held handle reaches the very file, which keeps
// its bytes and attribute under both names. A read-only linked file is not
// opened again by the commit (it would refuse an open for writing), while a
// file written into the same stage is flushed and made read-only as ever.
TEST(WindowsStage, LinkGivesTheHeldFileASecondName) {
    struct Case {
        const char* name;
        Access made;    // the kept file's access
        Access wanted;  // the access asked of the link
        bool linked;
    };
    const Case cases[] = {
        // Public and Program are both the read-only attribute
        {"public as public", Access::Public, Access::Public, true},
        {"public as program", Access::Public, Access::Program, true},
        {"private as private", Access::Private, Access::Private, true},
        // the attribute differs from the access asked for: the caller copies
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
        platform::Stage stage(held, ".stage-", "stage_exists");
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
            Faults::readOnlyRefusesWriting = true;
            stage.commit(releases, "2");
        }
        const bool readOnly = c.made != Access::Private;
        for (const char* name : {"releases/1/file", "releases/2/data/file"}) {
            SCOPED_TRACE(name);
            EXPECT_EQ(readFile(dir / name), "bytes");
            EXPECT_EQ((attributes(dir / name) & FILE_ATTRIBUTE_READONLY) != 0, readOnly);
        }
        EXPECT_EQ(readFile(dir / "releases/2/data/written"), "written");
        EXPECT_TRUE(attributes(dir / "releases/2/data/written") & FILE_ATTRIBUTE_READONLY);
    }
}

// Whatever the volume refuses answers false with nothing staged and the file
// as it was (the caller copies instead); a full volume is "disk_space".
TEST(WindowsStage, RefusedLinksStageNothing) {
    struct Case {
        const char* name;
        DWORD status;      // what FileLinkInformation answers
        const char* code;  // null: false
    };
    const Case cases[] = {
        // the volume cannot give the file this name
        {"no links on the volume (FAT)", statusNotSupported, nullptr},
        {"no links on the volume (exFAT)", statusInvalidDeviceRequest, nullptr},
        {"another volume", statusNotSameDevice, nullptr},
        {"too many names", statusTooManyLinks, nullptr},
        {"access denied", statusAccessDenied, nullptr},
        // no room for the name
        {"disk full", statusDiskFull, "disk_space"},
        {"quota exceeded", statusDiskQuotaExceeded, "disk_space"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const Directory held = Directory::open(dir.path(), Missing::Fail);
        const Directory kept = held.child("kept", Missing::Create);
        platform::writeNew(kept, "file", "bytes", Access::Public);
        const File source(kept, "file", File::Mode::Read);
        platform::Stage stage(held, ".stage-", "stage_exists");
        {
            Faults faults;
            Faults::link.next(c.status);
            if (c.code)
                EXPECT_CODE(stage.link(source, kept, "file", "data/file", Access::Public), c.code);
            else
                EXPECT_FALSE(stage.link(source, kept, "file", "data/file", Access::Public));
            EXPECT_EQ(Faults::link.calls, 1);
        }
        EXPECT_EQ(stage.directory().kind("data/file"), Kind::Missing);
        EXPECT_EQ(source.linkCount(), 1u);
        EXPECT_EQ(readFile(dir / "kept/file"), "bytes");
    }
}

TEST(WindowsFolders, LocalDataFolderIsAnAbsoluteDrivePath) {
    const std::optional<fs::path> folder = platform::localDataFolder();
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(platform::normalAbsolute(*folder), *folder);
}

}  // namespace
}  // namespace kelvaris::testing

#endif  // _WIN32
