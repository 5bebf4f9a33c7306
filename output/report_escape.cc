#include "output/report_escape.h"

#include "base/text.h"
#include "output/utf8.h"

namespace vs::output {

namespace {

// Returns whether the valid character `ch` (2 or 3 bytes) is a C1 control or
// a line or paragraph separator: characters some readers treat as line ends
// or control sequences.
bool hiddenControl(std::string_view ch) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(ch[i]); };
  if (ch.size() == 2) return b(0) == 0xC2 && b(1) <= 0x9F;
  return ch.size() == 3 && b(0) == 0xE2 && b(1) == 0x80 && (b(2) == 0xA8 || b(2) == 0xA9);
}

}  // namespace

std::string EscapeForReport(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case 0x1B: out += "\\e"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            AppendHexEscape(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const Utf8Unit unit = NextUtf8Unit(name, i);
    const std::string_view bytes = name.substr(i, unit.length);
    if (unit.valid && !hiddenControl(bytes)) {
      out.append(bytes);
    } else {
      for (const char b : bytes) AppendHexEscape(out, static_cast<unsigned char>(b));
    }
    i += unit.length;
  }
  return out;
}

}  // namespace vs::output
