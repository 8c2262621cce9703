// POSIX layer: path forms and entries named by a path.
//
// POSIX only: this file uses only what POSIX defines (see system_calls.hpp).
#include <fcntl.h>

#include "base/failure.hpp"
#include "platform/posix/system_calls.hpp"

namespace kelvaris::update::platform {

using detail::require;

namespace {

// The empty path and the implementation-defined "//name" form are refused;
// three or more leading slashes are an ordinary absolute path.
void requireLocal(const std::string& text) {
    require(!text.empty(), "local_windows_path");
    bool twoSlashes = text.size() >= 2 && text[0] == '/' && text[1] == '/' &&
                      (text.size() == 2 || text[2] != '/');
    require(!twoSlashes, "local_windows_path");
}

fs::path localAbsolute(const fs::path& path) {
    requireLocal(path.native());
    fs::path absolute = path.is_absolute() ? path : fs::current_path() / path;
    requireLocal(absolute.native());
    return absolute;
}

}  // namespace

fs::path normalAbsolute(const fs::path& path) {
    fs::path normal = localAbsolute(path).lexically_normal();
    requireLocal(normal.native());
    return normal;
}

fs::path nativePath(const fs::path& path) { return localAbsolute(path); }

Kind probe(const fs::path& path) {
    const std::string native = posix::nativeText(path);
    return posix::kindAt(AT_FDCWD, native.c_str());
}

}  // namespace kelvaris::update::platform
