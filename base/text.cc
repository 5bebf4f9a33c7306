/*
 * Turns bytes into hex through one shared digit table, and formats times in a fixed buffer.
 */
#include "base/text.h"

namespace vs {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

}  // namespace

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  // As unsigned char, bytes above 0x7f cannot become negative indexes; 0xa0 splits into 10 and 0,
  // giving "a0".
  for (const unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

void AppendHexEscape(std::string& out, unsigned char byte) {
  out += "\\x";
  out += kDigits[byte >> 4];
  out += kDigits[byte & 15];
}

std::string EscapeControls(std::string_view text, std::string_view alsoEscape) {
  std::string out;
  for (const unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f && alsoEscape.find(static_cast<char>(c)) == std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      AppendHexEscape(out, c);
    }
  }
  return out;
}

std::string FormatLocalTime(std::time_t t, const char* format) {
  std::tm local{};
  ::localtime_r(&t, &local);
  char text[64];
  // When the text does not fit, strftime returns 0, and that length makes an empty string.
  return std::string(text, std::strftime(text, sizeof text, format, &local));
}

}  // namespace vs
