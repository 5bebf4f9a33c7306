// Small text helpers shared by every folder: hexadecimal, an escape of
// control bytes for messages, and local time.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace vs {

// Returns each byte of `bytes` as two lower-case hex digits.
std::string HexEncode(std::string_view bytes);

// Appends "\xHH" (lower-case hex) for `byte` to `out`.
void AppendHexEscape(std::string& out, unsigned char byte);

// Returns `text` for a one-line message: printable ASCII as it is, every
// other byte (controls, DEL, bytes above 0x7F) and each byte of `alsoEscape`
// as \xHH, so that outside text can put neither a line break nor an escape
// sequence into our output.
std::string EscapeControls(std::string_view text, std::string_view alsoEscape = {});

// Returns `t` in local time, formatted by strftime's `format` (at most 63
// bytes of output; "" when it does not fit).
std::string FormatLocalTime(std::time_t t, const char* format);

}  // namespace vs
