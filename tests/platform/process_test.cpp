// Running a real child process, and the user's local data folder.
#include <sys/stat.h>

#include <cstdlib>
#include <optional>

#include "platform/platform.hpp"
#include "support/test_support.hpp"

namespace kelvaris::testing {
namespace {

namespace platform = update::platform;

// A shell script that records its directory, its arguments and its open
// descriptors into `report`, then ends as `ending` says.
fs::path writeScript(const fs::path& path, const fs::path& report, const std::string& ending) {
    writeFile(path,
              "#!/bin/sh\n"
              "{ pwd; echo \"$#:$0\"; ls -l /proc/$$/fd; } > '" +
                  report.string() + "'\n" + ending + "\n");
    fs::permissions(path, fs::perms(0755));
    return path;
}

TEST(RunAndWait, ExitCodesDirectoryAndArguments) {
    struct Case {
        const char* name;
        const char* ending;
        int answer;
    };
    const Case cases[] = {
        {"exit 0", "exit 0", 0},
        // any other exit code, and an end by a signal, answer 1
        {"exit 3", "exit 3", 1},
        {"killed", "kill -9 $$", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::path work = dir / "release dir";
        fs::create_directories(work);
        fs::path program = writeScript(work / "client", dir / "report", c.ending);
        // a descriptor held open here must not reach the child
        platform::File held(dir / "held-open", platform::File::Mode::Lock);
        EXPECT_EQ(platform::runAndWait(program, work), c.answer);
        std::string report = readFile(dir / "report");
        EXPECT_EQ(report.substr(0, report.find('\n')), work.string());
        EXPECT_NE(report.find("\n0:" + program.string() + "\n"), std::string::npos) << report;
        EXPECT_EQ(report.find("held-open"), std::string::npos) << report;
    }
}

TEST(RunAndWait, LaunchFailures) {
    TempDir dir;
    fs::path program = writeScript(dir / "client", dir / "report", "exit 0");
    writeFile(dir / "not-executable", "#!/bin/sh\n");
    EXPECT_CODE(platform::runAndWait(dir / "missing", dir.path()), "launch_create");
    EXPECT_CODE(platform::runAndWait(dir / "not-executable", dir.path()), "launch_create");
    EXPECT_CODE(platform::runAndWait(program, dir / "no-such-dir"), "launch_create");
}

// Restores one environment variable when it goes out of scope.
class EnvironmentVariable {
public:
    EnvironmentVariable(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~EnvironmentVariable() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(LocalDataFolder, FromTheEnvironment) {
    struct Case {
        const char* xdg;
        const char* home;
        const char* expected;  // nullptr: from the password database
    };
    const Case cases[] = {
        {"/data/home", "/home/u", "/data/home"},
        // a relative or empty XDG_DATA_HOME is ignored
        {"relative/data", "/home/u", "/home/u/.local/share"},
        {"", "/home/u", "/home/u/.local/share"},
        {nullptr, "/home/u", "/home/u/.local/share"},
        {nullptr, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.xdg ? c.xdg : "(unset)") + " " + (c.home ? c.home : "(unset)"));
        EnvironmentVariable xdg("XDG_DATA_HOME", c.xdg);
        EnvironmentVariable home("HOME", c.home);
        std::optional<fs::path> folder = platform::localDataFolder();
        ASSERT_TRUE(folder.has_value());
        if (c.expected) {
            EXPECT_EQ(*folder, fs::path(c.expected));
        } else {
            EXPECT_TRUE(folder->is_absolute());
            EXPECT_EQ(folder->filename(), "share");
        }
    }
}

}  // namespace
}  // namespace kelvaris::testing
