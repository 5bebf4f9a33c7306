// The one message of a start that cannot go on, and the exit after it.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace vs::daemon {

// Returns "YYYY/MM/DD HH:MM:SS text" with `now` in local time.
std::string FatalLine(std::string_view text, std::time_t now);

// Writes FatalLine(text, now) and a line feed to standard error and ends the
// process with exit status 1, without running exit handlers: nothing of the
// daemon has started that would need them.
[[noreturn]] void Fatal(std::string_view text);

}  // namespace vs::daemon
