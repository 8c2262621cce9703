// What only the Windows layer has: sharing modes (what an open handle keeps
// others from doing), the two kinds of removal (FileDispositionInfoEx and the
// classic one with the read-only attribute), the command line of a started
// program, and the guard of mapped files against in-page errors. Calls are
// replaced through windows::SystemCalls directly.
#include "platform/windows/system_calls.hpp"

#include "platform/system.hpp"

namespace kelvaris::testing {
namespace {
namespace windows = update::platform::windows;
using platform::Access;
using platform::Directory;
using platform::File;
using platform::Missing;
using Mode = File::Mode;

// Opens a file or directory by name as another program would; false when
// refused.
bool opens(const fs::path& path, DWORD access, DWORD share) {
    const HANDLE handle =
        ::CreateFileW(platform::nativePath(path).c_str(), access, share, nullptr, OPEN_EXISTING,
                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    ::CloseHandle(handle);
    return true;
}

bool renames(const fs::path& from, const fs::path& to) {
    return ::MoveFileExW(platform::nativePath(from).c_str(), platform::nativePath(to).c_str(), 0);
}

constexpr DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Read shares reading only; Lock, New and Append share nothing.
TEST(WindowsSharing, FileOpensShareAsTheirModeSays) {
    TempDir dir;
    const Directory held = Directory::open(dir.path(), Missing::Fail);
    platform::writeNew(held, "file", "old", Access::Private);
    struct Case {
        const char* name;
        Mode mode;
        bool othersRead;  // another Read open succeeds meanwhile
    };
    const Case cases[] = {
        {"read", Mode::Read, true},
        {"lock", Mode::Lock, false},
        {"append", Mode::Append, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const File open(held, "file", c.mode);
        if (c.othersRead)
            EXPECT_NO_THROW(File(held, "file", Mode::Read));
        else
            EXPECT_CODE(File(held, "file", Mode::Read), "file_open_or_lock");
        EXPECT_CODE(File(held, "file", Mode::Lock), "file_open_or_lock");
        EXPECT_FALSE(opens(dir / "file", GENERIC_WRITE, shareAll));
        EXPECT_FALSE(opens(dir / "file", DELETE, shareAll));
    }
    EXPECT_EQ(readFile(dir / "file"), "old");
}

// A locked directory holds a second handle that shares no delete: nobody can
// rename or remove it, and the holder cannot take the other kind of lock
// through the same handle.
TEST(WindowsSharing, ALockedDirectoryCannotBeRenamedOrRemoved) {
    TempDir dir;
    const Directory parent = Directory::open(dir.path(), Missing::Fail);
    const fs::path path = dir / "release";
    fs::create_directory(path);
    {
        const Directory exclusive = Directory::open(path, Missing::Fail);
        exclusive.lockExclusive();
        EXPECT_CODE(exclusive.lockExclusive(), "file_open_or_lock");
        EXPECT_CODE(exclusive.lockShared(), "file_open_or_lock");
        EXPECT_FALSE(renames(path, dir / "moved"));
    }
    {
        const Directory shared = Directory::open(path, Missing::Fail);
        shared.lockShared();
        EXPECT_FALSE(renames(path, dir / "moved"));
        EXPECT_FALSE(parent.removeTree("release"));
    }
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_FALSE(fs::exists(dir / "moved"));
}

// Counts the POSIX-semantics removals (FileDispositionInfoEx) and, with
// `refuse`, refuses them as a system without the class does.
class Disposition {
public:
    explicit Disposition(bool refuse) {
        refused = refuse;
        calls = 0;
        windows::SystemCalls& table = windows::systemCalls();
        live = table;
        table.setFileInformationByHandle = [](HANDLE handle, FILE_INFO_BY_HANDLE_CLASS kind,
                                              LPVOID buffer, DWORD size) -> BOOL {
            constexpr int fileDispositionInfoEx = 21;
            if (kind == fileDispositionInfoEx) {
                ++calls;
                if (refused) return ::SetLastError(ERROR_INVALID_PARAMETER), FALSE;
            }
            return live.setFileInformationByHandle(handle, kind, buffer, size);
        };
    }
    ~Disposition() { windows::resetSystemCalls(); }
    Disposition(const Disposition&) = delete;
    Disposition& operator=(const Disposition&) = delete;

    static inline int calls = 0;

private:
    static inline bool refused = false;
    static inline windows::SystemCalls live{};
};

// True when this system removes names with the POSIX-semantics disposition;
// asked on a file of its own with no flag set, which removes nothing.
bool posixDispositionIn(const fs::path& dir) {
    writeFile(dir / "disposition-probe", "p");
    const HANDLE handle =
        ::CreateFileW(platform::nativePath(dir / "disposition-probe").c_str(), DELETE, shareAll,
                      nullptr, OPEN_EXISTING, 0, nullptr);
    FILE_DISPOSITION_INFO_EX keep{0};
    constexpr auto fileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
    const bool has =
        handle != INVALID_HANDLE_VALUE &&
        ::SetFileInformationByHandle(handle, fileDispositionInfoEx, &keep, sizeof keep);
    if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
    fs::remove(dir / "disposition-probe");
    return has;
}

// The other name of a removed read-only file keeps the attribute and its
// bytes, by either kind of removal. `classic`: the POSIX-semantics
// disposition is refused (as an older Windows refuses the class), so the
// attribute is cleared to remove the name and must be set again.
void removeOneName(bool classic) {
    struct Case {
        const char* name;
        bool tree;  // removeTree("tree"), else removeFile("tree/sub/f")
    };
    const Case cases[] = {
        {"one file", false},
        {"a tree", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const Directory held = Directory::open(dir.path(), Missing::Fail);
        platform::writeNew(held.child("tree/sub", Missing::Create), "f", "bytes", Access::Public);
        ASSERT_TRUE(makeHardLink(dir / "kept", dir / "tree/sub/f"));
        {
            Disposition disposition(classic);
            if (c.tree) {
                EXPECT_TRUE(held.removeTree("tree"));
            } else {
                held.removeFile("tree/sub/f");
            }
            EXPECT_GT(Disposition::calls, 0);
        }
        EXPECT_FALSE(fs::exists(dir / (c.tree ? "tree" : "tree/sub/f")));
        EXPECT_EQ(readFile(dir / "kept"), "bytes");
        EXPECT_TRUE(readOnlyFile(dir / "kept"));
        EXPECT_EQ(File(held, "kept", Mode::Read).linkCount(), 1u);
    }
}

TEST(WindowsRemoval, ClassicRemovalLeavesTheOtherNameReadOnly) {
    TempDir probe;
    if (!hardLinksIn(probe.path())) GTEST_SKIP() << noHardLinks;
    removeOneName(true);
}

TEST(WindowsRemoval, PosixSemanticsRemovalLeavesTheOtherNameReadOnly) {
    TempDir probe;
    if (!hardLinksIn(probe.path())) GTEST_SKIP() << noHardLinks;
    if (!posixDispositionIn(probe.path()))
        GTEST_SKIP() << "Wine has no POSIX-semantics removal (FileDispositionInfoEx; Windows 10 "
                        "1709 and later have it); the classic removal is tested by "
                        "WindowsRemoval.ClassicRemovalLeavesTheOtherNameReadOnly (see "
                        "docs/WINDOWS.md)";
    removeOneName(false);
}

// A release directory holding the test client as its entrypoint, held open
// as the launch holds it.
struct Release {
    TempDir dir;
    fs::path path = dir / "release";
    fs::path executable = platform::nativePath(path / "client.exe");
    Release() {
        placeClient(path / "client.exe");
        writeFile(path / "exit-code", "0");
    }
};

// The command line is the quoted verbatim path alone.
TEST(WindowsRunAndWait, TheCommandLineIsTheQuotedPathAlone) {
    Release release;
    const Directory directory = Directory::open(release.path, Missing::Fail);
    const File program(directory, "client.exe", Mode::Read);
    EXPECT_EQ(platform::runAndWait(program, directory, release.executable), 0);
    EXPECT_EQ(readFile(release.path / "command-line"),
              "\"" + windows::narrow(release.executable.native()) + "\"");
}

// Windows starts a program by name: nobody may write, delete or rename the
// checked file while it is held.
TEST(WindowsRunAndWait, TheHeldEntrypointCannotBeReplaced) {
    Release release;
    const Directory directory = Directory::open(release.path, Missing::Fail);
    const File program(directory, "client.exe", Mode::Read);
    const fs::path path = release.path / "client.exe";
    EXPECT_FALSE(opens(path, GENERIC_WRITE, shareAll));
    EXPECT_FALSE(opens(path, DELETE, shareAll));
    EXPECT_FALSE(renames(path, release.path / "moved.exe"));
    EXPECT_EQ(platform::runAndWait(program, directory, release.executable), 0);
}

TEST(WindowsRunAndWait, TheDirectoryAboveTheHeldEntrypointCannotBeRenamed) {
    Release release;
    const Directory directory = Directory::open(release.path, Missing::Fail);
    const File program(directory, "client.exe", Mode::Read);
    if (renames(release.path, release.dir / "elsewhere")) {
        renames(release.dir / "elsewhere", release.path);
        GTEST_SKIP() << "this system renames a directory with open files inside; Windows "
                        "refuses to (see docs/WINDOWS.md)";
    }
    EXPECT_TRUE(fs::is_directory(release.path));
}

// The exceptions a guarded step raised that a handler after the guard's saw
// (it lets each go on: a raised exception continues after its raise).
std::vector<DWORD>& seenAfterTheGuard() {
    static std::vector<DWORD> seen;
    return seen;
}
LONG CALLBACK recordException(EXCEPTION_POINTERS* exception) {
    const DWORD code = exception->ExceptionRecord->ExceptionCode;
    if (code != EXCEPTION_IN_PAGE_ERROR && code != EXCEPTION_ACCESS_VIOLATION)
        return EXCEPTION_CONTINUE_SEARCH;
    seenAfterTheGuard().push_back(code);
    return EXCEPTION_CONTINUE_EXECUTION;
}

// An in-page error inside a guard fails the guarded access with "file_map";
// any other exception, and an in-page error outside a guard, reach the
// handlers after it. Neither Windows nor Wine lets a test make a real one: a
// mapped file cannot be cut short, and a device's read error cannot be made
// on demand. So the exception is raised as the system raises it, with its
// code and its record (a read at an address, the device's status), at the
// point where the step reads the mapping (docs/WINDOWS.md).
TEST(WindowsMapping, AnInPageErrorFailsTheGuardedAccess) {
    TempDir dir;
    writeFile(dir / "mapped", std::string(65536, 'm'));
    const File file(dir / "mapped", Mode::Read);
    const platform::Mapping mapping = platform::Mapping::read(file);
    const PVOID recorder = AddVectoredExceptionHandler(0, recordException);
    ASSERT_NE(recorder, nullptr);
    struct Case {
        const char* name;
        DWORD code;
        bool guarded;
        bool fails;  // with file_map; else the handler after the guard's saw it
    };
    const Case cases[] = {
        {"an in-page error inside a guard", EXCEPTION_IN_PAGE_ERROR, true, true},
        {"an in-page error outside a guard", EXCEPTION_IN_PAGE_ERROR, false, false},
        {"an access violation inside a guard", EXCEPTION_ACCESS_VIOLATION, true, false},
        {"an in-page error inside a guard again", EXCEPTION_IN_PAGE_ERROR, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        seenAfterTheGuard().clear();
        int seen = 0;
        auto step = [&]() noexcept {
            const ULONG_PTR record[3] = {0, reinterpret_cast<ULONG_PTR>(mapping.bytes().data()),
                                         static_cast<ULONG_PTR>(0xC000009DL)};  // device error
            RaiseException(c.code, 0, 3, record);
            seen = mapping.bytes()[1];
        };
        if (c.fails) {
            EXPECT_CODE(platform::Mapping::guard(step), "file_map");
            EXPECT_EQ(seen, 0);
            EXPECT_TRUE(seenAfterTheGuard().empty());
        } else {
            if (c.guarded) {
                EXPECT_NO_THROW(platform::Mapping::guard(step));
            } else {
                step();
            }
            EXPECT_EQ(seen, 'm');
            EXPECT_EQ(seenAfterTheGuard(), std::vector<DWORD>{c.code});
        }
    }
    RemoveVectoredExceptionHandler(recorder);
}

}  // namespace
}  // namespace kelvaris::testing
