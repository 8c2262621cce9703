// Runs a program in a console of its own, as Explorer starts a console
// program, and reports what the console showed:
//
//   kelvaris-test-console ARRANGEMENT PROGRAM [ARGUMENT...]
//
// ARRANGEMENT is how the program meets the console:
//   own               alone in it, its standard streams the console;
//   shared            a parent stays in it while the program runs, as a
//                     shell does;
//   error-redirected  alone in it, standard error this program's own;
//   input-redirected  alone in it, standard input this program's own.
//
// The console is a pseudo console (headless: Wine without a display makes no
// console window). A helper, this same program started inside it, opens the
// console, starts PROGRAM on it and leaves it (unless shared), so that
// PROGRAM is the one process attached. When the screen shows "Press any key
// to close" while PROGRAM runs, the helper puts a key press into the
// console's input through the handle it kept (typing into the pseudo
// console's input pipe would need a desktop to translate the key, which Wine
// without a display starts in vain). Standard output then holds the screen's
// lines (trailing blanks removed) and, when a key was pressed while PROGRAM
// still ran, the line "(a key was pressed while it waited)". The exit code is
// PROGRAM's; 120 and above are failures of this program.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr std::string_view prompt = "Press any key to close";

// The lines a console's output draws: text, line breaks, and the cursor
// moves and erasures a headless console sends (CSI sequences); colours,
// modes and titles are dropped.
std::vector<std::string> screenOf(const std::string& output) {
    std::vector<std::string> rows;
    std::size_t row = 0;
    std::size_t column = 0;
    const auto line = [&]() -> std::string& {
        if (rows.size() <= row) rows.resize(row + 1);
        return rows[row];
    };
    for (std::size_t i = 0; i < output.size(); ++i) {
        const char c = output[i];
        if (c == '\x1b' && i + 1 < output.size() && output[i + 1] == ']') {
            // A title: up to BEL or ESC backslash.
            std::size_t end = i + 2;
            while (end < output.size() && output[end] != '\x07' &&
                   !(output[end] == '\x1b' && end + 1 < output.size() && output[end + 1] == '\\'))
                ++end;
            i = end < output.size() && output[end] == '\x1b' ? end + 1 : end;
        } else if (c == '\x1b' && i + 1 < output.size() && output[i + 1] == '[') {
            std::size_t end = i + 2;
            while (end < output.size() && (output[end] < 0x40 || output[end] > 0x7e)) ++end;
            if (end == output.size()) break;
            const std::string parameters = output.substr(i + 2, end - i - 2);
            const char command = output[end];
            i = end;
            if (!parameters.empty() && (parameters[0] < '0' || parameters[0] > ';')) continue;
            std::vector<long> numbers{0};
            for (const char p : parameters) {
                if (p == ';')
                    numbers.push_back(0);
                else if (p >= '0' && p <= '9')
                    numbers.back() = numbers.back() * 10 + (p - '0');
            }
            const auto number = [&](std::size_t k) {
                return static_cast<std::size_t>(k < numbers.size() && numbers[k] > 0 ? numbers[k]
                                                                                     : 1);
            };
            switch (command) {
                case 'H':
                case 'f':
                    row = number(0) - 1;
                    column = number(1) - 1;
                    break;
                case 'A': row = row >= number(0) ? row - number(0) : 0; break;
                case 'B': row += number(0); break;
                case 'C': column += number(0); break;
                case 'D': column = column >= number(0) ? column - number(0) : 0; break;
                case 'G': column = number(0) - 1; break;
                case 'K':
                    if (line().size() > column) line().resize(column);
                    break;
                case 'X':
                    for (std::size_t k = column; k < column + number(0) && k < line().size(); ++k)
                        line()[k] = ' ';
                    break;
                case 'J':
                    if (numbers[0] == 2) rows.clear();
                    break;
                default: break;
            }
        } else if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            ++row;
        } else if (static_cast<unsigned char>(c) >= 0x20) {
            std::string& text = line();
            if (text.size() <= column) text.resize(column + 1, ' ');
            text[column++] = c;
        }
    }
    for (std::string& text : rows) text.erase(text.find_last_not_of(' ') + 1);
    while (!rows.empty() && rows.back().empty()) rows.pop_back();
    return rows;
}

bool shows(const std::vector<std::string>& rows, std::string_view text) {
    for (const std::string& row : rows)
        if (row.find(text) != std::string::npos) return true;
    return false;
}

std::wstring quoted(const std::vector<std::wstring>& words) {
    std::wstring line;
    for (const std::wstring& word : words) line += (line.empty() ? L"\"" : L" \"") + word + L"\"";
    return line;
}

int fail(const char* what) {
    std::fprintf(stderr, "kelvaris-test-console: %s failed (error %lu)\n", what, ::GetLastError());
    return 120;
}

// Inside the console: starts the program on it and, unless shared, leaves
// it; presses a key when `press` is set.
int helper(const std::wstring& arrangement, HANDLE press, const std::vector<std::wstring>& program) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const HANDLE input = ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                       OPEN_EXISTING, 0, nullptr);
    const HANDLE screen = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                        OPEN_EXISTING, 0, nullptr);
    if (input == INVALID_HANDLE_VALUE || screen == INVALID_HANDLE_VALUE) return fail("opening the console");
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput =
        arrangement == L"input-redirected" ? ::GetStdHandle(STD_INPUT_HANDLE) : input;
    startup.hStdOutput = screen;
    startup.hStdError =
        arrangement == L"error-redirected" ? ::GetStdHandle(STD_ERROR_HANDLE) : screen;
    std::wstring line = quoted(program);
    PROCESS_INFORMATION started{};
    if (!::CreateProcessW(program[0].c_str(), line.data(), nullptr, nullptr, TRUE,
                          CREATE_SUSPENDED, nullptr, nullptr, &startup, &started))
        return fail("starting the program");
    ::CloseHandle(screen);
    if (arrangement != L"shared") ::FreeConsole();
    ::ResumeThread(started.hThread);
    ::CloseHandle(started.hThread);
    const HANDLE events[] = {started.hProcess, press};
    if (::WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
        INPUT_RECORD key[2] = {};
        for (INPUT_RECORD& record : key) {
            record.EventType = KEY_EVENT;
            record.Event.KeyEvent.wRepeatCount = 1;
            record.Event.KeyEvent.wVirtualKeyCode = 'X';
            record.Event.KeyEvent.uChar.UnicodeChar = L'x';
        }
        key[0].Event.KeyEvent.bKeyDown = TRUE;
        DWORD written = 0;
        if (!::WriteConsoleInputW(input, key, 2, &written)) return fail("WriteConsoleInputW");
    }
    ::CloseHandle(input);
    DWORD code = 0;
    ::WaitForSingleObject(started.hProcess, INFINITE);
    ::GetExitCodeProcess(started.hProcess, &code);
    return static_cast<int>(code);
}

// The console's output, read as it comes (a pseudo console stops when its
// output is not read).
struct Output {
    std::mutex mutex;
    std::condition_variable arrived;
    std::string text;
    bool ended = false;
};

int run(const std::wstring& arrangement, const std::vector<std::wstring>& program) {
    // The console's input pipe stays empty: keys go in through the helper.
    HANDLE keysRead = nullptr, keys = nullptr, shown = nullptr, shownRead = nullptr;
    if (!::CreatePipe(&keysRead, &keys, nullptr, 0) || !::CreatePipe(&shownRead, &shown, nullptr, 0))
        return fail("CreatePipe");
    // Wide enough that no line of the program wraps.
    HPCON console = nullptr;
    if (FAILED(::CreatePseudoConsole(COORD{200, 50}, keysRead, shown, 0, &console)))
        return fail("CreatePseudoConsole");
    ::CloseHandle(keysRead);
    ::CloseHandle(shown);

    Output output;
    std::thread reader([&] {
        char buffer[4096];
        DWORD got = 0;
        while (::ReadFile(shownRead, buffer, sizeof buffer, &got, nullptr) && got > 0) {
            const std::lock_guard lock(output.mutex);
            output.text.append(buffer, got);
            output.arrived.notify_all();
        }
        const std::lock_guard lock(output.mutex);
        output.ended = true;
        output.arrived.notify_all();
    });

    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> attributes(size);
    const auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size) ||
        !::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE, console,
                                     sizeof console, nullptr, nullptr))
        return fail("the pseudo console attribute");
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.lpAttributeList = list;
    // The helper hands this program's own streams on where they are redirected.
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.StartupInfo.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    for (const DWORD which : {STD_INPUT_HANDLE, STD_ERROR_HANDLE})
        ::SetHandleInformation(::GetStdHandle(which), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const HANDLE press = ::CreateEventW(&inherit, TRUE, FALSE, nullptr);
    if (!press) return fail("CreateEventW");
    std::wstring self(32768, L'\0');
    self.resize(::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
    std::vector<std::wstring> words{self, L"--helper", arrangement,
                                    std::to_wstring(reinterpret_cast<std::uintptr_t>(press))};
    words.insert(words.end(), program.begin(), program.end());
    std::wstring line = quoted(words);
    PROCESS_INFORMATION started{};
    if (!::CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, TRUE,
                          EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &startup.StartupInfo,
                          &started))
        return fail("starting the helper");
    ::CloseHandle(started.hThread);

    // Watches the screen until the helper ends; types a key once the program
    // asks for one.
    bool waited = false;
    std::thread watcher([&] {
        std::unique_lock lock(output.mutex);
        for (;; output.arrived.wait(lock)) {
            if (shows(screenOf(output.text), prompt)) {
                waited = ::WaitForSingleObject(started.hProcess, 0) == WAIT_TIMEOUT;
                ::SetEvent(press);
                return;
            }
            if (output.ended) return;
        }
    });
    ::WaitForSingleObject(started.hProcess, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(started.hProcess, &code);
    // Closing the console ends its output, and with it both threads.
    ::ClosePseudoConsole(console);
    reader.join();
    watcher.join();
    ::CloseHandle(keys);
    ::CloseHandle(shownRead);

    _setmode(_fileno(stdout), _O_BINARY);  // lines end with a line feed alone
    for (const std::string& row : screenOf(output.text)) std::printf("%s\n", row.c_str());
    if (waited) std::printf("(a key was pressed while it waited)\n");
    std::fflush(stdout);
    return static_cast<int>(code);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::vector<std::wstring> words(argv + 1, argv + argc);
    if (words.size() >= 4 && words[0] == L"--helper")
        return helper(words[1], reinterpret_cast<HANDLE>(std::stoull(words[2])),
                      {words.begin() + 3, words.end()});
    if (words.size() < 2) {
        std::fprintf(stderr, "usage: kelvaris-test-console ARRANGEMENT PROGRAM [ARGUMENT...]\n");
        return 121;
    }
    return run(words[0], {words.begin() + 1, words.end()});
}
