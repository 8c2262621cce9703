// The Windows entry point: wide-character arguments, each one path as given,
// the program's own path included.
#include "bootstrap.hpp"

#include <platform/platform.hpp>

int wmain(int argc, wchar_t** argv) {
    kelvaris::update::platform::bytesOnStandardStreams();
    std::vector<std::filesystem::path> arguments;
    try {
        for (int i = 0; i < argc; ++i) arguments.emplace_back(std::wstring(argv[i]));
    } catch (...) {
        return 2;
    }
    return kelvaris::bootstrap::entry(arguments);
}
