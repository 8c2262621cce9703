// A stand-in for the game client in the Windows launch tests. It has no
// arguments to read, so it takes its orders from its current directory: it
// writes the command line it was given to "command-line" there and exits with
// the number in "exit-code" (0 when there is none).
#include <windows.h>

#include <fstream>
#include <string>

int main() {
    const wchar_t* line = ::GetCommandLineW();
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, line, -1, nullptr, 0, nullptr, nullptr);
    std::string text(size > 0 ? static_cast<std::size_t>(size - 1) : 0, '\0');
    if (size > 1) ::WideCharToMultiByte(CP_UTF8, 0, line, -1, text.data(), size, nullptr, nullptr);
    std::ofstream("command-line", std::ios::binary) << text;
    int code = 0;
    std::ifstream("exit-code") >> code;
    return code;
}
