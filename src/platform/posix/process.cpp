// POSIX layer: starting the client, the user's data folder and the terminal.
#include <fcntl.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <vector>

#include "base/failure.hpp"
#include "platform/posix/system_calls.hpp"

extern char** environ;

namespace kelvaris::update::platform {

using detail::require;
using posix::retry;

namespace {

// True when the file open at fd starts with "#!": the kernel then hands the
// interpreter a /dev/fd name of fd, which must stay open across the exec.
bool isScript(int fd) {
    char head[2] = {};
    return ::pread(fd, head, sizeof head, 0) == 2 && head[0] == '#' && head[1] == '!';
}

}  // namespace

int runAndWait(const File& program, const Directory& workingDirectory, const fs::path& shownPath) {
    const int programFd = static_cast<int>(program.handle());
    const int folderFd = static_cast<int>(workingDirectory.handle());
    require(programFd >= 0 && folderFd >= 0, "launch_create");
    std::string shown = shownPath.native();
    std::vector<char*> arguments{shown.data(), nullptr};
    const bool script = isScript(programFd);
    // A pipe whose write end closes on a successful exec reports a failed
    // start (the child's errno) to this process before it waits.
    int report[2];
    require(::pipe2(report, O_CLOEXEC) == 0, "launch_create");
    const pid_t child = ::fork();
    if (child == 0) {
        // Only async-signal-safe calls from here to the exec. Every other
        // descriptor of this process is O_CLOEXEC, so the client inherits none.
        if (::fchdir(folderFd) == 0 && (!script || ::fcntl(programFd, F_SETFD, 0) == 0))
            ::fexecve(programFd, arguments.data(), environ);
        const int error = errno;
        [[maybe_unused]] const ssize_t sent = ::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(report[1]);
    if (child < 0) {
        ::close(report[0]);
        require(false, "launch_create");
    }
    int error = 0;
    const ssize_t got = retry([&] { return ::read(report[0], &error, sizeof error); });
    ::close(report[0]);
    int status = 0;
    const pid_t waited = retry([&] { return ::waitpid(child, &status, 0); });
    require(got == 0, "launch_create");
    require(waited == child, "launch_wait");
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

std::optional<fs::path> localDataFolder() {
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data && data[0] == '/') return fs::path(data);
    const char* home = std::getenv("HOME");
    if (home && home[0] != '\0') return fs::path(home) / ".local/share";
    const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
        !found->pw_dir || found->pw_dir[0] == '\0')
        return std::nullopt;
    return fs::path(found->pw_dir) / ".local/share";
}

bool standardErrorIsTerminal() noexcept { return ::isatty(STDERR_FILENO) == 1; }

void bytesOnStandardStreams() noexcept {}

namespace {

volatile std::sig_atomic_t interruptRequested = 0;
struct sigaction previousInterrupt {};
struct sigaction previousTerminate {};

extern "C" void onInterrupt(int) { interruptRequested = 1; }

}  // namespace

InterruptWatch::InterruptWatch() {
    interruptRequested = 0;
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a blocking call returns, and the flag is seen at once.
    ::sigaction(SIGINT, &action, &previousInterrupt);
    ::sigaction(SIGTERM, &action, &previousTerminate);
}

InterruptWatch::~InterruptWatch() {
    ::sigaction(SIGINT, &previousInterrupt, nullptr);
    ::sigaction(SIGTERM, &previousTerminate, nullptr);
}

bool InterruptWatch::requested() const noexcept { return interruptRequested != 0; }

}  // namespace kelvaris::update::platform
