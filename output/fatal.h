// The one message of a start that cannot go on, and the exit after it.
#pragma once

#include <string_view>

namespace vs::output {

// Writes `text` as one dated line to standard error (PrintDatedLine) and ends
// the process with exit status 1, without running exit handlers: nothing of
// the daemon has started that would need them.
[[noreturn]] void Fatal(std::string_view text);
// The same with exit status `status`.
[[noreturn]] void Fatal(std::string_view text, int status);

}  // namespace vs::output
