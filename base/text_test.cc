/*
 * Checks the hex, escape and time helpers against fixed strings.
 */
#include "base/text.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace vs {
namespace {

TEST(HexEncode, TwoLowerCaseDigitsPerByte) {
  EXPECT_EQ(HexEncode(""), "");
  // The explicit length keeps the leading zero byte, where a C string would end.
  EXPECT_EQ(HexEncode(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
}

TEST(EscapeControls, LeavesPrintableAsciiAndEscapesTheRest) {
  EXPECT_EQ(EscapeControls("ok: a-b"), "ok: a-b");
  EXPECT_EQ(EscapeControls("a\nb\x1b[31m\x7f\xc3\xa9"), "a\\x0ab\\x1b[31m\\x7f\\xc3\\xa9");
  EXPECT_EQ(EscapeControls("say \"x\\y\"", "\"\\"), "say \\x22x\\x5cy\\x22");
}

// localtime_r need not reread TZ by itself, hence the tzset call.
TEST(FormatLocalTime, FormatsInTheLocalZone) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(FormatLocalTime(0, "%Y-%m-%d %H:%M:%S"), "1970-01-01 00:00:00");
  EXPECT_EQ(FormatLocalTime(86400 * 365, "%Y"), "1971");
}

}  // namespace
}  // namespace vs
