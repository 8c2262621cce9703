// The Windows side of tests/platform/system.hpp.
#include "platform/windows/system_calls.hpp"

#include "platform/system.hpp"

namespace kelvaris::testing {

// Made by the system, and checked: Wine's CreateSymbolicLinkW answers success
// and makes nothing.
bool makeLink(const fs::path& link, const fs::path& target, bool directory) {
    const DWORD flags = (directory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) |
                        SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    const std::wstring name = platform::nativePath(link).native();
    // The link stores this text as given, so a relative target stays relative to the link's
    // folder; only its slashes are turned, "a/b" to "a\b".
    const std::wstring to = fs::path(target).make_preferred().native();
    if (!::CreateSymbolicLinkW(name.c_str(), to.c_str(), flags)) return false;
    // Reads the link itself, not what it points to, so a dangling link passes too.
    const DWORD made = ::GetFileAttributesW(name.c_str());
    return made != INVALID_FILE_ATTRIBUTES && (made & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool makeHardLink(const fs::path& link, const fs::path& target) {
    return ::CreateHardLinkW(platform::nativePath(link).c_str(),
                             platform::nativePath(target).c_str(), nullptr) != 0;
}

fs::path programFolder() {
    std::wstring self(32768, L'\0');
    // The call returns the length without the terminator, which trims the buffer to the path; on
    // failure it returns 0 and the path is empty.
    self.resize(::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
    return fs::path(self).parent_path();
}

// No value means the volume could not be asked; false means it answered without the flag.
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
    // With no copy options, an existing file at path makes this throw instead of being
    // overwritten.
    fs::copy_file(programFolder() / "kelvaris-test-client.exe", plainPath(path));
}

const char* const abnormalEnding = "-1";

}  // namespace kelvaris::testing
