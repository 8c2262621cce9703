// The Windows side of tests/platform/system.hpp.
#include "platform/windows/system_calls.hpp"

#include "platform/system.hpp"

#include <shellapi.h>

namespace kelvaris::testing {

// Made by the system, and checked: Wine's CreateSymbolicLinkW answers success
// and makes nothing.
bool makeLink(const fs::path& link, const fs::path& target, bool directory) {
    // Asks for creation without elevation, which Windows grants in developer mode. The directory
    // flag must suit the target, because Windows keeps file links and directory links apart.
    const DWORD flags = (directory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) |
                        SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    const std::wstring name = platform::nativePath(link).native();
    // The target is stored in the link as written, so only its slashes change: "../target" becomes
    // "..\target". Passing it through nativePath would join it to the current directory and lose
    // the relative link.
    const std::wstring to = fs::path(target).make_preferred().native();
    if (!::CreateSymbolicLinkW(name.c_str(), to.c_str(), flags)) return false;
    // Reads the attributes of the link itself, not of its target, so a dangling link still counts
    // as made.
    const DWORD made = ::GetFileAttributesW(name.c_str());
    return made != INVALID_FILE_ATTRIBUTES && (made & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool makeHardLink(const fs::path& link, const fs::path& target) {
    return ::CreateHardLinkW(platform::nativePath(link).c_str(),
                             platform::nativePath(target).c_str(), nullptr) != 0;
}

fs::path programFolder() {
    std::wstring self(32768, L'\0');
    // The call returns the length without the terminator, so the resize cuts the zero padding off
    // the path.
    self.resize(::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
    return fs::path(self).parent_path();
}

std::optional<bool> volumeSharesBlocks(const platform::File& file) {
    DWORD flags = 0;
    if (!::GetVolumeInformationByHandleW(platform::windows::handleOf(file.handle()), nullptr, 0,
                                         nullptr, nullptr, &flags, nullptr, 0))
        return std::nullopt;
    return (flags & 0x08000000) != 0;  // FILE_SUPPORTS_BLOCK_REFCOUNTING
}

// A copy of tests/platform/client, built beside this program.
void placeClient(const fs::path& path) {
    fs::create_directories(plainPath(path).parent_path());
    // Without copy options this throws when the file is already there, so a path takes one client
    // only.
    fs::copy_file(programFolder() / "kelvaris-test-client.exe", plainPath(path));
}

const char* const abnormalEnding = "-1";

std::vector<std::string> clientArguments(const fs::path& folder) {
    const std::string line = readFile(folder / "command-line");
    // The first call only measures. The length is passed explicitly, so the size counts no
    // terminator; the wstring supplies the one CommandLineToArgvW needs.
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, line.data(), static_cast<int>(line.size()),
                                           nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), wide.data(), size);
    int count = 0;
    LPWSTR* split = ::CommandLineToArgvW(wide.c_str(), &count);
    if (!split) throw std::runtime_error("CommandLineToArgvW");
    std::vector<std::string> arguments;
    // Starts at 1 to skip the program's name: "client.exe" a "b c" gives a and b c.
    for (int i = 1; i < count; ++i) arguments.push_back(fs::path(split[i]).string());
    ::LocalFree(split);
    return arguments;
}

ScannerHold::ScannerHold(const fs::path& path)
    : handle_(reinterpret_cast<std::intptr_t>(::CreateFileW(
          platform::nativePath(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
          FILE_ATTRIBUTE_NORMAL, nullptr))) {
    // A failed CreateFileW answers INVALID_HANDLE_VALUE, not null.
    if (reinterpret_cast<HANDLE>(handle_) == INVALID_HANDLE_VALUE)
        throw std::runtime_error("ScannerHold: cannot open");
}
ScannerHold::~ScannerHold() { release(); }
void ScannerHold::release() {
    if (reinterpret_cast<HANDLE>(handle_) != INVALID_HANDLE_VALUE)
        ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    // Marks the handle as closed, so the destructor after an explicit release() does not close it
    // twice.
    handle_ = reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE);
}

}  // namespace kelvaris::testing
