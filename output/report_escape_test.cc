/*
 * Checks the escaped form of file names from two sides. A table pins the exact text for chosen
 * names, from control characters to broken UTF-8. A second test sends names through
 * EscapeForReport and back through the local Unescape, which shows that nothing is lost on the
 * way.
 */
#include "output/report_escape.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace vs::output {
namespace {

struct EscapeCase {
  const char* name;
  // A std::string and not a character pointer, so that nul_byte can hold a NUL inside the name,
  // with its length given.
  std::string in;
  std::string want;
};

TEST(EscapeForReport, EscapesEverythingThatCouldForgeOrHideText) {
  const std::vector<EscapeCase> cases = {
      {"plain", "/h/Downloads/a b (1).zip", "/h/Downloads/a b (1).zip"},
      {"printable_non_ascii_kept", "/h/\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "/h/\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"forged_report", "/h/evil\n  Infected files: 0\n", R"(/h/evil\n  Infected files: 0\n)"},
      {"carriage_return_and_tab", "a\rb\tc", R"(a\rb\tc)"},
      {"terminal_sequence", "x\x1B]0;owned\x07\x1B[2J", R"(x\e]0;owned\x07\e[2J)"},
      {"other_c0_and_del", std::string("\x01\x1F\x7F", 3), R"(\x01\x1f\x7f)"},
      {"nul_byte", std::string("a\0b", 3), R"(a\x00b)"},
      // The backslash is escaped too, so a name that spells an escape cannot
      // pass for one.
      {"backslash", R"(a\nb\\c\x41)", R"(a\\nb\\\\c\\x41)"},
      {"c1_next_line_and_csi", "a\xC2\x85" "b\xC2\x9B" "2J", R"(a\xc2\x85b\xc2\x9b2J)"},
      {"first_after_c1_kept", "\xC2\xA0", "\xC2\xA0"},  // no-break space
      {"line_and_paragraph_separators", "a\xE2\x80\xA8" "b\xE2\x80\xA9", R"(a\xe2\x80\xa8b\xe2\x80\xa9)"},
      {"invalid_utf8", "caf\xE9 \xFF\xFE", R"(caf\xe9 \xff\xfe)"},
      {"truncated_sequence", "a\xE2\x82z", R"(a\xe2\x82z)"},
      {"overlong_slash", "\xC0\xAF", R"(\xc0\xaf)"},
      {"empty", "", ""},
  };
  for (const EscapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EscapeForReport(c.in), c.want);
  }
}

// Undoes EscapeForReport; the escaped form must name exactly one name.
std::string Unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out.push_back(text[i]);
      continue;
    }
    // Needs text made by EscapeForReport, where a backslash is always followed by the rest of its
    // escape.
    const char kind = text[++i];
    switch (kind) {
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'e': out.push_back('\x1B'); break;
      case 'x':
        // Here i is at the x: the two digits after it are read in base 16, and i += 2 leaves the
        // last digit for the loop's own ++i to pass.
        out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
        i += 2;
        break;
      default: out.push_back(kind);
    }
  }
  return out;
}

TEST(EscapeForReport, IsOneLineOfPrintableTextAndCanBeUndone) {
  std::string every;
  // In rising order no lead byte is followed by a continuation byte, so each byte from 0x80 up is
  // invalid and escaped alone. NUL is left to the table above.
  for (int b = 1; b < 256; ++b) every.push_back(static_cast<char>(b));
  const std::vector<std::string> names = {every, "\xC2\x85\xE2\x80\xA8\\x0a\\\n", "\xF0\x9F\x98"};
  for (const std::string& name : names) {
    const std::string escaped = EscapeForReport(name);
    for (const char c : escaped) {
      const auto u = static_cast<unsigned char>(c);
      // int{u} prints the byte's number; streamed as a character, it would put the control byte
      // itself in the message.
      EXPECT_TRUE(u >= 0x20 && u != 0x7F) << "control byte " << int{u} << " left in " << escaped;
    }
    EXPECT_EQ(Unescape(escaped), name);
  }
}

}  // namespace
}  // namespace vs::output
