// POSIX platform layer: running the client and the user's data folder.
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "internal.hpp"
#include "platform/posix_detail.hpp"

// Runs a program in a chosen folder and reduces its outcome to 0 or 1, and finds the base folder
// for per-user data. runAndWait puts the folder change into a SpawnActions, starts the child with
// this process's environment and blocks until it ends; failures on the way raise launch_create or
// launch_wait. localDataFolder tries the environment first and the password database last.
extern char** environ;

namespace kelvaris::update::platform {

using detail::require;
using posix::retry;

namespace {

// Owns the spawn actions: they are destroyed only if init succeeded, and copying is deleted
// because two owners would destroy them twice.
class SpawnActions {
public:
    SpawnActions() { ready_ = posix_spawn_file_actions_init(&actions_) == 0; }
    ~SpawnActions() {
        if (ready_) posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    bool ready() const { return ready_; }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
    bool ready_ = false;
};

}  // namespace

int runAndWait(const fs::path& executable, const fs::path& workingDirectory) {
    // Both absolute: the program path is resolved after the change of directory.
    std::string program = posix::nativeText(executable);
    std::string folder = posix::nativeText(workingDirectory);
    SpawnActions actions;
    require(
        actions.ready() && posix_spawn_file_actions_addchdir_np(actions.get(), folder.c_str()) == 0,
        "launch_create");
    std::vector<char*> arguments{program.data(), nullptr};
    pid_t child = 0;
    // Every descriptor of this process is O_CLOEXEC, so the client inherits none.
    require(posix_spawn(&child, program.c_str(), actions.get(), nullptr, arguments.data(),
                        environ) == 0,
            "launch_create");
    int status = 0;
    require(retry([&] { return ::waitpid(child, &status, 0); }) == child, "launch_wait");
    // Exit code 0 gives 0; exit code 3 or death by a signal gives 1.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

std::optional<fs::path> localDataFolder() {
    const char* data = std::getenv("XDG_DATA_HOME");
    // A relative value is ignored and HOME is tried next.
    if (data && data[0] == '/') return fs::path(data);
    const char* home = std::getenv("HOME");
    if (home && home[0] != '\0') return fs::path(home) / ".local/share";
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // An unknown user gives result 0 with found left null, so both are tested. The entry's strings
    // lie in buffer, which must outlive their use.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
        !found->pw_dir || found->pw_dir[0] == '\0')
        return std::nullopt;
    return fs::path(found->pw_dir) / ".local/share";
}

}  // namespace kelvaris::update::platform
