// Windows layer: starting the client, the user's data folder and the console.
#include <fcntl.h>
#include <io.h>
#include <objbase.h>
#include <shlobj.h>

#include <atomic>
#include <cstdio>
#include <vector>

#include "base/failure.hpp"
#include "platform/internal.hpp"
#include "platform/windows/system_calls.hpp"

namespace kelvaris::update::platform {

using detail::require;
using windows::systemCalls;

// A process may hold 2^24 handles (the documented limit per process), far
// beyond what one operation opens: the cores alone bound its workers.
std::optional<std::size_t> handlesLeft() noexcept { return std::nullopt; }

namespace {

// One argument as the C runtime's parser (CommandLineToArgvW's rules) reads
// it back: in quotes, a quote preceded by a backslash, and backslashes
// doubled where a quote follows them.
void appendQuoted(std::wstring& line, const std::wstring& argument) {
    line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') backslashes = backslashes * 2 + 1;
        line.append(backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

// Starts `application` with the command line, in `directory` (null: this
// process's own), and waits: answers its exit code.
DWORD startAndWait(const std::wstring& application, std::wstring line, const wchar_t* directory) {
    std::vector<wchar_t> commandLine(line.begin(), line.end());
    commandLine.push_back(L'\0');
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    require(systemCalls().createProcessW(application.c_str(), commandLine.data(), nullptr, nullptr,
                                         FALSE, 0, nullptr, directory, &startup, &started) != 0,
            "launch_create");
    windows::closeQuietly(started.hThread);
    DWORD code = 0;
    const bool good = systemCalls().waitForSingleObject(started.hProcess, INFINITE) ==
                          WAIT_OBJECT_0 &&
                      systemCalls().getExitCodeProcess(started.hProcess, &code) != 0;
    windows::closeQuietly(started.hProcess);
    require(good, "launch_wait");
    return code;
}

}  // namespace

// CreateProcessW starts a program by its name, not by a handle. The checked
// file stays open in `program` until the process has started: it was opened
// sharing read access only, so while it is open nobody can write, rename or
// delete it, nor rename a directory above it (Windows refuses to rename a
// directory with open files inside). The name therefore still names the
// checked file when the system opens it to start it.
int runAndWait(const File& program, const Directory& workingDirectory, const fs::path& shownPath) {
    require(program.handle() != noHandle && workingDirectory.handle() != noHandle,
            "launch_create");
    const std::wstring application = windows::nativeText(shownPath);
    const std::wstring directory = windows::nativeText(workingDirectory.path());
    // The command line is the quoted path alone.
    return startAndWait(application, L"\"" + application + L"\"", directory.c_str()) == 0 ? 0 : 1;
}

// The program is started by the name of the first argument, which names the
// file held open in `program` (see runAndWait).
int runWithArguments(const File& program, std::span<const fs::path> arguments) {
    require(program.handle() != noHandle && !arguments.empty(), "launch_create");
    const std::wstring application = windows::nativeText(arguments.front());
    std::wstring line;
    for (const fs::path& argument : arguments) {
        if (!line.empty()) line += L' ';
        appendQuoted(line, argument.native());
    }
    return static_cast<int>(startAndWait(application, std::move(line), nullptr));
}

fs::path ownProgram() {
    std::wstring self(MAX_PATH, L'\0');
    for (;;) {
        const DWORD got = ::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
        require(got != 0, "own_program");
        if (got < self.size()) {
            self.resize(got);
            break;
        }
        require(self.size() < 32768, "own_program");
        self.resize(self.size() * 2);
    }
    // The system may answer the extended-length form; the layer's paths are
    // the plain one.
    if (self.starts_with(L"\\\\?\\") && self.size() > 6 && self[5] == L':') self.erase(0, 4);
    return fs::path(self);
}

bool lastFailureHeld() noexcept { return windows::lastFailureHeld(); }

void replaceProgram(const Directory& folder, std::string_view fresh, std::string_view name,
                    std::string_view aside) {
    retryWhileHeld([&] { folder.move(name, folder, aside); });
    try {
        retryWhileHeld([&] { folder.move(fresh, folder, name); });
        folder.flush();
    } catch (...) {
        try {
            retryWhileHeld([&] { folder.move(aside, folder, name); });
        } catch (const Error&) {
        }
        throw;
    }
}

namespace {

// A known folder of the user as the system gives it; nullopt when there is
// none.
std::optional<fs::path> knownFolder(REFKNOWNFOLDERID which) {
    PWSTR folder = nullptr;
    const HRESULT result = ::SHGetKnownFolderPath(which, KF_FLAG_DEFAULT, nullptr, &folder);
    // The string is the caller's on every path, failures included.
    struct Free {
        PWSTR text;
        ~Free() { ::CoTaskMemFree(text); }
    } owned{folder};
    if (FAILED(result) || !folder || folder[0] == L'\0') return std::nullopt;
    return fs::path(std::wstring(folder));
}

}  // namespace

std::optional<fs::path> localDataFolder() { return knownFolder(FOLDERID_LocalAppData); }

std::optional<fs::path> homeFolder() { return knownFolder(FOLDERID_Profile); }

// The version the kernel reports: GetVersionEx answers what the program's
// manifest declares it supports, RtlGetVersion the system's own.
std::string systemVersion() {
    using RtlGetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    const auto get = ntdll ? reinterpret_cast<RtlGetVersion>(
                                 reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")))
                           : nullptr;
    OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof version;
    if (!get || get(&version) != 0) return "Windows (version unknown)";
    return "Windows " + std::to_string(version.dwMajorVersion) + "." +
           std::to_string(version.dwMinorVersion) + "." + std::to_string(version.dwBuildNumber);
}

bool standardErrorIsTerminal() noexcept {
    DWORD mode = 0;
    const HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
    return error != nullptr && error != INVALID_HANDLE_VALUE && ::GetConsoleMode(error, &mode) != 0;
}

namespace {

// Standard input when it is the console's input buffer, which is all that
// GetNumberOfConsoleInputEvents answers for; else nullptr.
HANDLE consoleInput() noexcept {
    const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    DWORD events = 0;
    if (input == nullptr || input == INVALID_HANDLE_VALUE ||
        ::GetNumberOfConsoleInputEvents(input, &events) == 0)
        return nullptr;
    return input;
}

// GetConsoleScreenBufferInfo answers for a console's screen buffer alone.
bool errorIsConsoleScreen() noexcept {
    const HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
    CONSOLE_SCREEN_BUFFER_INFO screen{};
    return error != nullptr && error != INVALID_HANDLE_VALUE &&
           ::GetConsoleScreenBufferInfo(error, &screen) != 0;
}

// Keys that only change what another key means, or a lock's state.
bool modifierOnly(WORD key) noexcept {
    switch (key) {
        case VK_SHIFT:
        case VK_CONTROL:
        case VK_MENU:
        case VK_LWIN:
        case VK_RWIN:
        case VK_CAPITAL:
        case VK_NUMLOCK:
        case VK_SCROLL:
            return true;
        default:
            return false;
    }
}

}  // namespace

// A process can be attached to one console only, so a console handle on
// both streams is a handle on this console. The list is asked for two
// entries: the answer is the number attached, however many that is.
bool ownsInteractiveConsole() noexcept {
    DWORD attached[2] = {};
    return ::GetConsoleProcessList(attached, 2) == 1 && consoleInput() != nullptr &&
           errorIsConsoleScreen();
}

void discardTypedKeys() noexcept {
    if (const HANDLE input = consoleInput()) ::FlushConsoleInputBuffer(input);
}

void waitForKeyPress() noexcept {
    const HANDLE input = consoleInput();
    if (!input) return;
    for (;;) {
        INPUT_RECORD record{};
        DWORD read = 0;
        if (::ReadConsoleInputW(input, &record, 1, &read) == 0) return;
        if (read == 1 && record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown &&
            !modifierOnly(record.Event.KeyEvent.wVirtualKeyCode))
            return;
    }
}

void bytesOnStandardStreams() noexcept {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

namespace {

std::atomic<bool> interruptRequested{false};
// Set when the watch ends, so a close event's handler stops waiting; made
// once and kept for the life of the process, so no handler ever waits on a
// closed handle.
HANDLE watchEnded() {
    static const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return event;
}

// Runs on a thread of its own that the system starts. Ctrl-C and Ctrl-Break
// are answered at once (the process goes on). For the console's close, a log
// off or a shut down the system ends the process once the handler returns,
// so the handler waits for the watch to end first, within the system's grace
// time (5 s for a close).
BOOL WINAPI onControl(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            interruptRequested = true;
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            interruptRequested = true;
            if (watchEnded()) ::WaitForSingleObject(watchEnded(), 4000);
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

InterruptWatch::InterruptWatch() {
    interruptRequested = false;
    if (watchEnded()) ::ResetEvent(watchEnded());
    ::SetConsoleCtrlHandler(onControl, TRUE);
}

// The handler is removed; the handlers registered before it run again.
InterruptWatch::~InterruptWatch() {
    ::SetConsoleCtrlHandler(onControl, FALSE);
    if (watchEnded()) ::SetEvent(watchEnded());
}

bool InterruptWatch::requested() const noexcept { return interruptRequested; }

}  // namespace kelvaris::update::platform
