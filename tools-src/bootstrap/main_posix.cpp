// The POSIX counterpart of the wide-character entry point: every argument,
// the program's own path included, becomes one path from its bytes.
#include "bootstrap.hpp"

int main(int argc, char** argv) {
    std::vector<std::filesystem::path> arguments;
    try {
        for (int i = 0; i < argc; ++i) arguments.emplace_back(std::string(argv[i]));
    } catch (...) {
        return 2;
    }
    return kelvaris::bootstrap::entry(arguments);
}
