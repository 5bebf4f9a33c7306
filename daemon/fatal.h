// Lines for the user on standard error: the one message of a start that
// cannot go on (and the exit after it), and the notes start-up gives.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace vs::daemon {

// Returns "YYYY/MM/DD HH:MM:SS text" with `now` in local time.
std::string FatalLine(std::string_view text, std::time_t now);

// Writes `text` and a line feed to standard error in one write, so that the
// line is not interleaved with anything else there. Errors are ignored:
// there is no other place to tell them.
void WriteStderrLine(std::string_view text);

// Writes FatalLine(text, now) and a line feed to standard error and ends the
// process with exit status 1, without running exit handlers: nothing of the
// daemon has started that would need them.
[[noreturn]] void Fatal(std::string_view text);

}  // namespace vs::daemon
