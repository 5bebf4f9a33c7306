// Messages for whoever reads the service's standard error (a terminal, the
// journal): one dated line each, for faults the service lives with and for
// the one that ends a start (Fatal).
//
// Every dated line is the local date and time, a space and the message, with
// nothing between: no program name (the journal records which unit and
// process wrote a line, and a terminal shows what it runs). Callers pass the
// message alone; the line is made here and nowhere else.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace vs::output {

// Returns "YYYY/MM/DD HH:MM:SS text" with `now` in local time.
std::string DatedLine(std::string_view text, std::time_t now);

// Writes DatedLine(text, now) and a line feed to standard error in one
// write, so that lines of different threads never interleave. A failed write
// is ignored.
void PrintDatedLine(std::string_view text);

}  // namespace vs::output
