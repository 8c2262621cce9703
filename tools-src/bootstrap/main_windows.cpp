// The Windows entry point: wide-character arguments, each one path as given,
// the program's own path included.
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "bootstrap.hpp"

int wmain(int argc, wchar_t** argv) {
    // Every line ends with a line feed alone: the C runtime's text mode would
    // write a carriage return before it.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    std::vector<std::filesystem::path> arguments;
    try {
        for (int i = 0; i < argc; ++i) arguments.emplace_back(std::wstring(argv[i]));
    } catch (...) {
        return 2;
    }
    return kelvaris::bootstrap::entry(arguments);
}
