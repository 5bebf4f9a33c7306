// The way back from a printed name to the bytes of the file name, for
// readers of what the service wrote (the quarantine record's lister).
#pragma once

#include <string>
#include <string_view>

namespace vs::output {

// Returns the bytes that EscapeForReport (output/report_escape.h) turned
// into `text`: "\\", "\n", "\r", "\t", "\e" and "\xHH" become the byte they
// stand for. An escape it does not know, or one cut short, is kept as written.
std::string UnescapeReport(std::string_view text);

}  // namespace vs::output
