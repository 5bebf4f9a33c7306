// How a path or argument from outside is written into a line meant for
// people: control characters and the backslash become escapes, so one value
// can never break or forge a line, and a tab can separate fields.
#pragma once

#include <string>
#include <string_view>

namespace vs::daemon {

// Returns `text` with "\" as "\\", tab, line feed and carriage return as
// "\t", "\n" and "\r", and every other byte below 0x20 and 0x7f as "\xHH".
// Every other byte, valid UTF-8 or not, is kept.
std::string EscapeForReport(std::string_view text);

// Undoes EscapeForReport; an escape it does not know is kept as written.
std::string UnescapeReport(std::string_view text);

}  // namespace vs::daemon
