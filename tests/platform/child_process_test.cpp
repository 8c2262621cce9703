// Running a real child process, and the user's local data folder, on every
// system. How each system starts the program (its descriptor, its command
// line) and keeps its file from being swapped: posix/posix_test.cpp,
// windows/windows_test.cpp.
#include "platform/system.hpp"

namespace kelvaris::testing {
namespace {
using platform::Directory;
using platform::File;
using platform::Missing;

TEST(RunAndWait, ExitCodesAndWorkingDirectory) {
    struct Case {
        const char* name;
        const char* exitCode;  // what the client is told
        int answer;
    };
    const Case cases[] = {
        {"exit 0", "0", 0},
        // any other exit code, and an abnormal end, answer 1
        {"exit 3", "3", 1},
        {"ends abnormally", abnormalEnding, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path work = dir / "release dir";
        placeClient(work / "client.exe");
        writeFile(work / "exit-code", c.exitCode);
        const Directory release = Directory::open(work, Missing::Fail);
        const File client(release, "client.exe", File::Mode::Read);
        EXPECT_EQ(platform::runAndWait(client, release, platform::nativePath(work / "client.exe")),
                  c.answer);
        // the client wrote where it was started: the release directory
        EXPECT_TRUE(fs::exists(work / "command-line"));
    }
}

TEST(RunAndWait, LaunchFailures) {
    TempDir dir;
    writeFile(dir / "not-a-program.exe", "text");
    const Directory here = Directory::open(dir.path(), Missing::Fail);
    const File text(here, "not-a-program.exe", File::Mode::Read);
    EXPECT_CODE(platform::runAndWait(text, here, platform::nativePath(dir / "not-a-program.exe")),
                "launch_create");
    EXPECT_CODE(platform::runAndWait(File(), here, dir / "none"), "launch_create");
}

// As the system gives it (POSIX: from the environment, posix/posix_test.cpp).
TEST(LocalDataFolder, IsAnAbsoluteNormalPath) {
    const std::optional<fs::path> folder = platform::localDataFolder();
    ASSERT_TRUE(folder.has_value());
    EXPECT_TRUE(folder->is_absolute());
    EXPECT_EQ(platform::normalAbsolute(*folder), *folder);
}

// The home folder is an absolute path, and the system names itself and its
// version in one line (for a log).
TEST(HomeFolderAndSystem, AreWhatTheSystemSays) {
    const std::optional<fs::path> home = platform::homeFolder();
    ASSERT_TRUE(home.has_value());
    EXPECT_TRUE(home->is_absolute());
    const std::string version = platform::systemVersion();
#ifdef _WIN32
    EXPECT_TRUE(version.starts_with("Windows ")) << version;
#else
    EXPECT_TRUE(version.starts_with("Linux ")) << version;
#endif
    EXPECT_EQ(version.find('\n'), std::string::npos);
}

// What the process may still open is what it can open: on POSIX exactly as
// many more files open as the answer says, however the descriptors held are
// numbered; on Windows there is no limit one operation could reach.
TEST(HandlesLeft, IsWhatCanBeOpened) {
#ifdef _WIN32
    EXPECT_FALSE(platform::handlesLeft().has_value());
#else
    struct Case {
        const char* name;
        std::size_t headroom;
        std::size_t opened;  // files opened first
        std::size_t closed;  // of them, closed again from the first on: holes below the rest
    };
    const Case cases[] = {
        {"nothing opened", 10, 0, 0},
        {"some opened", 10, 4, 0},
        {"some opened, the first closed again", 10, 4, 2},
        {"at the limit", 6, 6, 0},
    };
    TempDir dir;
    writeFile(dir / "file", "x");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string failure = underDescriptorLimit(c.headroom, [&] {
            std::vector<File> held;
            for (std::size_t i = 0; i < c.opened; ++i)
                held.emplace_back(dir / "file", File::Mode::Read);
            for (std::size_t i = 0; i < c.closed; ++i) held[i] = File();
            const std::optional<std::size_t> left = platform::handlesLeft();
            if (!left) throw std::runtime_error("no answer");
            // how many more open, until the system refuses one
            std::size_t more = 0;
            try {
                for (;; ++more) held.emplace_back(dir / "file", File::Mode::Read);
            } catch (const std::filesystem::filesystem_error&) {
            }
            if (*left != more)
                throw std::runtime_error("answered " + std::to_string(*left) + ", opened " +
                                         std::to_string(more));
        });
        EXPECT_EQ(failure, "");
    }
#endif
}

}  // namespace
}  // namespace kelvaris::testing
