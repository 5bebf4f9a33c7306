// How the service prints a file name in a text meant for people and log
// readers (the scan report, failure lines, records of quarantined files). A
// file name may hold any byte but "/" and NUL: printed raw, a newline in it
// forges report lines, and escape sequences drive the reader's terminal.
//
// The escaped form is plain, valid UTF-8 on one line. Every byte of the name
// stands for itself except:
//   \\            a backslash
//   \n \r \t \e   line feed, carriage return, tab, escape (0x1B)
//   \xHH          any other byte below 0x20, DEL (0x7F), each byte of a C1
//                 control character (U+0080..U+009F, e.g. \xc2\x85 for NEL),
//                 of the line and paragraph separators U+2028 and U+2029, and
//                 every byte that is not part of valid UTF-8; HH is two
//                 lower-case hexadecimal digits
// Everything else, printable non-ASCII characters included, is kept as it
// is. The mapping can be undone, so the printed name still names exactly one
// file. The name used to scan, move or notify is never changed.
#pragma once

#include <string>
#include <string_view>

namespace vs::output {

// Returns `name` in the escaped form described above.
std::string EscapeForReport(std::string_view name);

}  // namespace vs::output
