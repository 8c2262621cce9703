// The POSIX side of tests/platform/system.hpp.
#include "platform/system.hpp"

namespace kelvaris::testing {

// The standard functions take the target first, the reverse of the order here. Failure is reported
// as false and not thrown.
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

fs::path programFolder() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// A shell script, which runAndWait starts from its open descriptor.
void placeClient(const fs::path& path) {
    // The script works in the directory it is started in. An exit-code file holding 3 makes it
    // exit with 3, a missing one with 0, and the word killed makes it end itself by signal 9.
    writeFile(path,
              "#!/bin/sh\n"
              "{ echo \"$#:$0\"; ls -l /proc/$$/fd; } > command-line\n"
              "code=$(cat exit-code 2>/dev/null || echo 0)\n"
              "[ \"$code\" = killed ] && kill -9 $$\n"
              "exit \"$code\"\n");
    fs::permissions(path, fs::perms(0755));
}

// Must match the word the script in placeClient compares with.
const char* const abnormalEnding = "killed";

}  // namespace kelvaris::testing
