/*
 * Checks that UnescapeReport gives back the bytes EscapeForReport was given, and that a backslash
 * which starts no complete escape comes through unchanged.
 */
#include "output/report_unescape.h"

#include <string>

#include "gtest/gtest.h"
#include "output/report_escape.h"

namespace vs::output {
namespace {

TEST(UnescapeReport, UndoesEscapeForReport) {
  // Strings and not character pointers, since one case holds a NUL byte that its length of 6
  // counts.
  const std::string cases[] = {
      "/h/plain name.txt",
      "a\tb\nc\rd\x1b[31m",
      "back\\slash \\x41 \\n",  // written escapes are not taken for escapes
      std::string("nul\0x\x7f", 6),
      "\xff\xfe invalid, \xc3\xa9 valid, \xc2\x85 NEL, \xe2\x80\xa8 LS",
      "",
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(EscapeForReport(c));
    EXPECT_EQ(UnescapeReport(EscapeForReport(c)), c);
  }
}

TEST(UnescapeReport, KeepsUnknownOrCutEscapes) {
  struct Case {
    const char* name;
    const char* in;
  };
  const Case cases[] = {
      {"unknown_letter", "a\\qb"}, {"trailing_backslash", "end\\"}, {"one_hex_digit", "\\x4"},
      {"not_hex", "\\xzz"},        {"sign_is_not_a_digit", "\\x+1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The input is also the expected result, as nothing in these cases may be decoded.
    EXPECT_EQ(UnescapeReport(c.in), c.in);
  }
}

}  // namespace
}  // namespace vs::output
