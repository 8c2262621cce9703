// Whether standard error is a terminal, for output meant only for a person
// watching (a progress line). The only terminal query of the system.
#pragma once

namespace kelvaris::update::platform {

// True when standard error is a terminal; false when it is a file, a pipe or
// closed.
bool standardErrorIsTerminal() noexcept;

}  // namespace kelvaris::update::platform
