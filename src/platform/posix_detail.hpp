// Private helpers of the POSIX platform layer, shared by its sources.
#pragma once

#include <cerrno>
#include <string>

#include "platform/platform.hpp"

namespace kelvaris::update::platform::posix {

// Repeats a call that failed with EINTR. Never used for close (the descriptor
// is gone after an interrupted close on Linux) nor for fsync (a failed flush
// is reported, never retried).
template <typename Call>
auto retry(Call call) {
    decltype(call()) answer;
    do {
        answer = call();
    } while (answer == -1 && errno == EINTR);
    return answer;
}

// The native text of a path for a system call ("local_windows_path").
std::string nativeText(const fs::path& path);

// Closes a descriptor through the seam, ignoring the answer.
void closeQuietly(int fd) noexcept;

}  // namespace kelvaris::update::platform::posix
