/*
 * Turns escaped text back into bytes in one pass: a backslash is tried as a one-letter escape,
 * then as \xHH, and is copied as it stands if neither fits.
 */
#include "output/report_unescape.h"

#include <charconv>

namespace vs::output {
namespace {

// Returns the byte that the one-letter escape `letter` stands for, or 0.
char simpleEscape(char letter) {
  switch (letter) {
    case '\\': return '\\';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'e': return '\x1b';
    default: return 0;
  }
}

}  // namespace

std::string UnescapeReport(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    // 0 can mean "no match" because NUL has no one-letter escape; it is written \x00.
    if (const char byte = simpleEscape(text[i + 1])) {
      out += byte;
      ++i;
      continue;
    }
    unsigned value = 0;
    const char* digits = text.data() + i + 2;
    // i + 3 is the second digit's index. Comparing the end pointer demands two digits: \x4z stops
    // after one and is kept.
    if (text[i + 1] == 'x' && i + 3 < text.size() &&
        std::from_chars(digits, digits + 2, value, 16).ptr == digits + 2) {
      out += static_cast<char>(value);
      i += 3;
      continue;
    }
    out += text[i];
  }
  return out;
}

}  // namespace vs::output
