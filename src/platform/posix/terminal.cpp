// The terminal query on POSIX systems.
#include "platform/terminal.hpp"

#include <unistd.h>

namespace kelvaris::update::platform {

bool standardErrorIsTerminal() noexcept { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace kelvaris::update::platform
