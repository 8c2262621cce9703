// POSIX layer: starting the client, the user's data folder, the terminal and
// the descriptors the process may still open.
//
// POSIX only: this file uses only what POSIX defines (see system_calls.hpp).
#include <fcntl.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

#include "base/failure.hpp"
#include "platform/internal.hpp"
#include "platform/posix/system_calls.hpp"

extern char** environ;

namespace kelvaris::update::platform {

using detail::require;
using posix::Descriptor;
using posix::retry;
using posix::SystemCalls;
using posix::systemCalls;

namespace {

// True when the file open at fd starts with "#!": the kernel then hands the
// interpreter a /dev/fd name of fd, which must stay open across the exec.
bool isScript(int fd) {
    char head[2] = {};
    return systemCalls().pread(fd, head, sizeof head, 0) == 2 && head[0] == '#' && head[1] == '!';
}

}  // namespace

std::optional<std::size_t> handlesLeft() noexcept {
    rlimit limit{};
    if (systemCalls().getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::nullopt;
    // A new descriptor takes the lowest free number, and none at or above
    // the soft limit: what is free below it is what may still be opened.
    const auto below = static_cast<std::size_t>(
        std::min<rlim_t>(limit.rlim_cur, std::numeric_limits<std::size_t>::max()));
    return below - std::min(below, posix::openDescriptors(below));
}

namespace {

// Starts the program open at programFd with the arguments, in the directory
// open at folderFd (-1: this process's own), and waits: answers its exit
// code, or 1 for any other end.
int startAndWait(int programFd, int folderFd, std::vector<std::string> texts) {
    require(programFd >= 0, "launch_create");
    std::vector<char*> arguments;
    for (std::string& text : texts) arguments.push_back(text.data());
    arguments.push_back(nullptr);
    const bool script = isScript(programFd);
    // A pipe whose write end closes on a successful exec reports a failed
    // start (the child's errno) to this process before it waits.
    SystemCalls& calls = systemCalls();
    int ends[2];
    require(calls.pipe2(ends, O_CLOEXEC) == 0, "launch_create");
    Descriptor reader(ends[0]);
    Descriptor writer(ends[1]);
    const pid_t child = calls.fork();
    if (child == 0) {
        // Only async-signal-safe calls from here to the exec (the table's
        // entries are the calls themselves). Every other descriptor of this
        // process is O_CLOEXEC, so the program inherits none.
        if ((folderFd < 0 || calls.fchdir(folderFd) == 0) &&
            (!script || calls.fcntl(programFd, F_SETFD, 0) == 0))
            calls.fexecve(programFd, arguments.data(), environ);
        const int error = errno;
        [[maybe_unused]] const ssize_t sent = calls.write(writer.get(), &error, sizeof error);
        ::_exit(127);
    }
    writer = Descriptor();
    require(child >= 0, "launch_create");
    int error = 0;
    const ssize_t got = retry([&] { return calls.read(reader.get(), &error, sizeof error); });
    reader = Descriptor();
    int status = 0;
    const pid_t waited = retry([&] { return calls.waitpid(child, &status, 0); });
    require(got == 0, "launch_create");
    require(waited == child, "launch_wait");
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int runAndWait(const File& program, const Directory& workingDirectory, const fs::path& shownPath) {
    const int folderFd = static_cast<int>(workingDirectory.handle());
    require(folderFd >= 0, "launch_create");
    return startAndWait(static_cast<int>(program.handle()), folderFd, {shownPath.native()}) == 0
               ? 0
               : 1;
}

int runWithArguments(const File& program, std::span<const fs::path> arguments) {
    require(!arguments.empty(), "launch_create");
    std::vector<std::string> texts;
    for (const fs::path& argument : arguments) texts.push_back(argument.native());
    return startAndWait(static_cast<int>(program.handle()), -1, std::move(texts));
}

fs::path ownProgram() {
    const std::optional<std::string> path = posix::ownProgramPath();
    require(path.has_value(), "own_program");
    return fs::path(*path);
}

void replaceProgram(const Directory& folder, std::string_view fresh, std::string_view name,
                    std::string_view aside) {
    const int fd = static_cast<int>(folder.handle());
    const std::string from(name);
    const std::string to(aside);
    if (systemCalls().linkat(fd, from.c_str(), fd, to.c_str(), 0) != 0) {
        require(posix::failure(errno) != posix::Failure::Exists, "publish_target_exists");
        posix::check(false, "publish_failed");
    }
    try {
        folder.publish(fresh, folder, name, Existing::Replace);
    } catch (...) {
        folder.removeFile(aside);
        throw;
    }
}

// No process holds another's file on POSIX: a failure is what it is.
bool lastFailureHeld() noexcept { return false; }

std::optional<fs::path> localDataFolder() {
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data && data[0] == '/') return fs::path(data);
    const char* home = std::getenv("HOME");
    if (home && home[0] != '\0') return fs::path(home) / ".local/share";
    const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (systemCalls().getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        !found ||
        !found->pw_dir || found->pw_dir[0] == '\0')
        return std::nullopt;
    return fs::path(found->pw_dir) / ".local/share";
}

std::optional<fs::path> homeFolder() {
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return fs::path(home);
    return std::nullopt;
}

std::string systemVersion() {
    utsname names{};
    if (::uname(&names) != 0) return "unknown";
    return std::string(names.sysname) + " " + names.release + " " + names.machine;
}

bool standardErrorIsTerminal() noexcept { return systemCalls().isatty(STDERR_FILENO) == 1; }

void bytesOnStandardStreams() noexcept {}

// A terminal is the shell's, not the program's: nothing to hold open.
bool ownsInteractiveConsole() noexcept { return false; }
void discardTypedKeys() noexcept {}
void waitForKeyPress() noexcept {}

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
    systemCalls().sigaction(SIGINT, &action, &previousInterrupt);
    systemCalls().sigaction(SIGTERM, &action, &previousTerminate);
}

InterruptWatch::~InterruptWatch() {
    systemCalls().sigaction(SIGINT, &previousInterrupt, nullptr);
    systemCalls().sigaction(SIGTERM, &previousTerminate, nullptr);
}

bool InterruptWatch::requested() const noexcept { return interruptRequested != 0; }

}  // namespace kelvaris::update::platform
