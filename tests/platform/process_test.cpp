// Running a real child process, and the user's local data folder.
// The POSIX layer's own tests; the Windows layer has windows_test.cpp.
#ifndef _WIN32
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <thread>

#include "platform/platform.hpp"
#include "support/test_support.hpp"

namespace kelvaris::testing {
namespace {
using update::platform::Existing;
using update::platform::Missing;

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
        const platform::File client(program, platform::File::Mode::Read);
        EXPECT_EQ(platform::runAndWait(client, platform::Directory::open(work, Missing::Fail), program),
                  c.answer);
        std::string report = readFile(dir / "report");
        EXPECT_EQ(report.substr(0, report.find('\n')), work.string());
        // a script is started from its open descriptor, which its
        // interpreter reads by a /dev/fd name; no argument follows
        EXPECT_NE(report.find("\n0:/dev/fd/"), std::string::npos) << report;
        EXPECT_EQ(report.find("held-open"), std::string::npos) << report;
    }
}

TEST(RunAndWait, LaunchFailures) {
    TempDir dir;
    writeFile(dir / "not-executable", "#!/bin/sh\n");
    const platform::Directory here = platform::Directory::open(dir.path(), Missing::Fail);
    const platform::File plain(dir / "not-executable", platform::File::Mode::Read);
    EXPECT_CODE(platform::runAndWait(plain, here, dir / "not-executable"), "launch_create");
    EXPECT_CODE(platform::runAndWait(platform::File(), here, dir / "none"), "launch_create");
}

// The program started is the file that was opened: another file renamed
// over its name, before or while it starts, never runs.
TEST(RunAndWait, StartsTheOpenedFileWhateverHappensToItsName) {
    TempDir dir;
    const fs::path program = dir / "client";
    writeFile(dir / "impostor", "#!/bin/sh\necho impostor >> '" + (dir / "ran").string() + "'\n");
    fs::permissions(dir / "impostor", fs::perms(0755));
    const platform::Directory here = platform::Directory::open(dir.path(), Missing::Fail);
    constexpr int rounds = 40;
    for (int round = 0; round < rounds; ++round) {
        fs::remove(dir / "client");
        writeScript(dir / "client", dir / "report",
                    "echo verified >> '" + (dir / "ran").string() + "'");
        const platform::File client(program, platform::File::Mode::Read);
        std::atomic<bool> stop{false};
        std::thread swapper([&] {
            // a copy of the impostor renamed over the name, again and again
            for (int i = 0; !stop && i < 10000; ++i) {
                fs::copy_file(dir / "impostor", dir / "swap", fs::copy_options::overwrite_existing);
                fs::rename(dir / "swap", dir / "client");
            }
        });
        EXPECT_EQ(platform::runAndWait(client, here, program), 0);
        stop = true;
        swapper.join();
    }
    const std::string ran = readFile(dir / "ran");
    EXPECT_EQ(ran.find("impostor"), std::string::npos);
    EXPECT_EQ(std::count(ran.begin(), ran.end(), '\n'), rounds);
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

#endif  // _WIN32
