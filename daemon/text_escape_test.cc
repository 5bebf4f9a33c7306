/*
 * Checks the escaper against a table of exact outputs, decoding each one back to its input, and
 * checks separately that the decoder leaves malformed escapes alone.
 */
#include "daemon/text_escape.h"

#include <string>

#include "gtest/gtest.h"

namespace vs::daemon {
namespace {

TEST(EscapeForReport, EscapesControlCharactersAndBackslash) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The NUL case gives its length, 5, because a string built from the literal alone would stop at
  // the NUL after three characters.
  const Case cases[] = {
      {"/h/plain name.txt", "/h/plain name.txt"},
      {"a\tb\nc\rd", "a\\tb\\nc\\rd"},
      {"back\\slash", "back\\\\slash"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {"\xff\xc3\xa9", "\xff\xc3\xa9"},  // bytes above 0x7f stay as they are
      {"\\x41", "\\\\x41"},              // a written escape is not taken for one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(EscapeForReport(c.in), c.want);
    EXPECT_EQ(UnescapeReport(EscapeForReport(c.in)), c.in);
  }
}

TEST(UnescapeReport, KeepsUnknownOrCutEscapes) {
  EXPECT_EQ(UnescapeReport("a\\qb"), "a\\qb");
  EXPECT_EQ(UnescapeReport("end\\"), "end\\");
  // With three characters in all, i + 3 < size fails (3 < 3) before any digit is parsed.
  EXPECT_EQ(UnescapeReport("\\x4"), "\\x4");
  EXPECT_EQ(UnescapeReport("\\xzz"), "\\xzz");
}

}  // namespace
}  // namespace vs::daemon
