// A stand-in for the game client in the Windows launch tests. It takes no
// arguments, so its orders come from elsewhere:
//  - its exit code is the number after "kelvaris-client-exit=" at the end of
//    its own file (bytes appended to the program, which Windows ignores), or
//    else the number in the file "exit-code" in its current directory, or 0;
//  - it prints "client cwd=<current directory> line=<command line>";
//  - when "exit-code" exists it also writes its command line to the file
//    "command-line" beside it (a release directory holds no such files).
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

namespace {

std::string utf8(const wchar_t* text) {
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(size > 0 ? static_cast<std::size_t>(size - 1) : 0, '\0');
    if (size > 1) ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    return out;
}

}  // namespace

int main() {
    _setmode(_fileno(stdout), _O_BINARY);  // lines end with a line feed alone
    const std::string line = utf8(::GetCommandLineW());
    wchar_t folder[32768];
    ::GetCurrentDirectoryW(32768, folder);
    std::cout << "client cwd=" << utf8(folder) << " line=" << line << "\n" << std::flush;

    wchar_t self[32768];
    ::GetModuleFileNameW(nullptr, self, 32768);
    std::ifstream program(self, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(program), {}};
    const std::string marker = "kelvaris-client-exit=";
    // Only in the last bytes: the program's own text holds the marker too.
    if (const std::size_t at = bytes.rfind(marker);
        at != std::string::npos && bytes.size() - at < 64)
        return std::stoi(bytes.substr(at + marker.size()));

    int code = 0;
    std::ifstream order("exit-code");
    if (order) {
        order >> code;
        std::ofstream("command-line", std::ios::binary) << line;
    }
    return code;
}
