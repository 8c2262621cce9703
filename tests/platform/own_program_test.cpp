// What replacing the running program needs from the system, on every
// system: its own file's name, starting a program with arguments of its own
// and its exact exit code, and a step tried again while another process
// holds its file for a moment.
#include "platform/system.hpp"

#include <atomic>

namespace kelvaris::testing {
namespace {
using platform::Directory;
using platform::File;
using platform::Missing;

// The process's working directory for the life of the object.
class InFolder {
public:
    explicit InFolder(const fs::path& folder) : before_(fs::current_path()) {
        fs::current_path(plainPath(folder));
    }
    ~InFolder() { fs::current_path(before_); }
    InFolder(const InFolder&) = delete;
    InFolder& operator=(const InFolder&) = delete;

private:
    fs::path before_;
};

TEST(OwnProgram, IsThisTestProgramsFile) {
    const fs::path own = platform::ownProgram();
    EXPECT_TRUE(own.is_absolute()) << own;
    EXPECT_EQ(own.parent_path(), programFolder());
    EXPECT_EQ(own.stem(), "platform_tests");
    EXPECT_TRUE(fs::is_regular_file(plainPath(own)));
}

TEST(RunWithArguments, EveryArgumentArrivesAsGivenAndTheExitCodeExactly) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        const char* exitCode;  // what the client is told
        int answer;
    };
    const std::vector<Case> cases = {
        {"no arguments, exit 0", {}, "0", 0},
        {"a plain word, exit 2", {"start"}, "2", 2},
        {"spaces, quotes and backslashes",
         {"two words", "say \"hi\"", "C:\\dir with space\\", "back\\\\slash\\\"q", ""},
         "0",
         0},
        {"an exit code above 1 is kept", {"x"}, "7", 7},
        // POSIX: a signal answers 1; Windows has exit codes only, and the
        // client's abnormal end is the code 0xFFFFFFFF.
        {"ends abnormally", {}, abnormalEnding, bySystem(1, -1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        placeClient(dir / "program.exe");
        writeFile(dir / "exit-code", c.exitCode);
        const File program(dir / "program.exe", File::Mode::Read);
        std::vector<fs::path> arguments{platform::nativePath(dir / "program.exe")};
        for (const std::string& argument : c.arguments) arguments.emplace_back(argument);
        const InFolder here(dir.path());
        EXPECT_EQ(platform::runWithArguments(program, arguments), c.answer);
        if (std::string_view(c.exitCode) != abnormalEnding) {
            EXPECT_EQ(clientArguments(dir.path()), c.arguments);
        }
    }
}

TEST(RunWithArguments, LaunchFailures) {
    TempDir dir;
    writeFile(dir / "not-a-program.exe", "text");
    const File text(dir / "not-a-program.exe", File::Mode::Read);
    const std::vector<fs::path> arguments{platform::nativePath(dir / "not-a-program.exe")};
    EXPECT_CODE(platform::runWithArguments(text, arguments), "launch_create");
    EXPECT_CODE(platform::runWithArguments(File(), arguments), "launch_create");
    EXPECT_CODE(platform::runWithArguments(text, {}), "launch_create");
}

// A scanner's hold ends while the step waits: on Windows the rename that
// failed on it succeeds once it is released; POSIX lets no process hold a
// file so, and a step that fails there fails at once, tried once.
TEST(RetryWhileHeld, ARenameGoesThroughOnceTheHoldEnds) {
    TempDir dir;
    writeFile(dir / "new.exe", "program");
    const Directory folder = Directory::open(dir.path(), Missing::Fail);
    ScannerHold hold(dir / "new.exe");
    int tries = 0;
    platform::retryWhileHeld([&] {
        ++tries;
        if (tries > 1) hold.release();
        folder.move("new.exe", folder, "program.exe");
    });
    EXPECT_EQ(tries, bySystem(1, 2));
    EXPECT_EQ(readFile(dir / "program.exe"), "program");

    // Any other failure stands at once.
    tries = 0;
    EXPECT_CODE(platform::retryWhileHeld([&] {
        ++tries;
        folder.move("missing.exe", folder, "other.exe");
    }),
                "publish_failed");
    EXPECT_EQ(tries, 1);
}

}  // namespace
}  // namespace kelvaris::testing
