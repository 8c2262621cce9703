// The POSIX side of tests/platform/system.hpp.
#include "platform/system.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <sstream>

namespace kelvaris::testing {

// Symbolic links to files and directories are the same thing on POSIX, so `directory` changes
// nothing here; a name already taken answers false.
bool makeLink(const fs::path& link, const fs::path& target, bool directory) {
    std::error_code error;
    if (directory)
        fs::create_directory_symlink(target, link, error);
    else
        fs::create_symlink(target, link, error);
    return !error;
}

bool makeHardLink(const fs::path& link, const fs::path& target) {
    std::error_code error;
    fs::create_hard_link(target, link, error);
    return !error;
}

std::optional<bool> volumeSharesBlocks(const platform::File&) { return std::nullopt; }

// The kernel's link to the running executable, so the answer does not depend on the current
// directory.
fs::path programFolder() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// A shell script, which runAndWait starts from its open descriptor.
void placeClient(const fs::path& path) {
    // The script reads and writes by relative names, so its files land in the directory it is
    // started in. Without an `exit-code` file it exits 0; the word "killed" there makes it end by
    // SIGKILL.
    writeFile(path,
              "#!/bin/sh\n"
              "{ echo \"$#:$0\"; ls -l /proc/$$/fd; } > command-line\n"
              "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > arguments\n"
              "code=$(cat exit-code 2>/dev/null || echo 0)\n"
              "[ \"$code\" = killed ] && kill -9 $$\n"
              "exit \"$code\"\n");
    fs::permissions(path, fs::perms(0755));
}

// Must stay the word the script compares `$code` with.
const char* const abnormalEnding = "killed";

std::vector<std::string> clientArguments(const fs::path& folder) {
    std::vector<std::string> arguments;
    std::istringstream lines(readFile(folder / "arguments"));
    // One argument per line: an empty one survives as an empty string, and none gives an empty
    // vector.
    for (std::string line; std::getline(lines, line);) arguments.push_back(line);
    return arguments;
}

ScannerHold::ScannerHold(const fs::path& path) : handle_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (handle_ < 0) throw std::runtime_error("ScannerHold: cannot open");
}
ScannerHold::~ScannerHold() { release(); }
void ScannerHold::release() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    // Makes a second call harmless: the destructor after an explicit release would otherwise close
    // a number that may be in use again.
    handle_ = -1;
}

}  // namespace kelvaris::testing
