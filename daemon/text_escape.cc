/*
 * Works byte by byte in one left-to-right pass each way; since a backslash is itself doubled, a
 * literal "\x41" in the input comes back as those four characters, not as "A".
 */
#include "daemon/text_escape.h"

#include <charconv>

namespace vs::daemon {

std::string EscapeForReport(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, 0xff would compare as -1, which is below 0x20, and UTF-8 bytes would
    // be escaped.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += "\\x";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xf];
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::string UnescapeReport(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char next = text[i + 1];
    if (next == '\\' || next == 't' || next == 'n' || next == 'r') {
      out += next == 't' ? '\t' : next == 'n' ? '\n' : next == 'r' ? '\r' : '\\';
      ++i;
      continue;
    }
    unsigned value = 0;
    // Both digits must be present and hex: from_chars has to stop exactly two characters on.
    // Otherwise, as with "\x4" or "\xzz", only the backslash is copied below and the rest follows
    // as plain text.
    if (next == 'x' && i + 3 < text.size() &&
        std::from_chars(text.data() + i + 2, text.data() + i + 4, value, 16).ptr ==
            text.data() + i + 4) {
      out += static_cast<char>(value);
      i += 3;
      continue;
    }
    out += text[i];
  }
  return out;
}

}  // namespace vs::daemon
