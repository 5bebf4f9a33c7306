// Messages for whoever reads the service's standard error (a terminal, the
// journal): one dated line each, for faults the service lives with.
#pragma once

#include <string_view>

namespace vs::daemon {

// Writes "YYYY/MM/DD HH:MM:SS text" (local time, as FatalLine) and a line
// feed to standard error in one write, so that lines of different threads
// never interleave. A failed write is ignored.
void PrintDatedLine(std::string_view text);

}  // namespace vs::daemon
