/*
 * Pins where ToValidUtf8 ends each broken sequence, which decides how many replacement characters
 * come out.
 */
#include "output/utf8.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace vs::output {
namespace {

struct Utf8Case {
  const char* name;
  std::string in;
  std::string want;
};

const std::string kFffd = "\xEF\xBF\xBD";

// A subpart ends before the first byte its lead does not allow. E2 82 followed by z gives one
// replacement for the pair. E0 80 AF gives three: E0 allows only A0 to BF next, so it stands
// alone, and 80 and AF are then lone continuation bytes.
TEST(ToValidUtf8, ReplacesEachMaximalInvalidSubpart) {
  const std::vector<Utf8Case> cases = {
      {"ascii", "/home/u/Downloads/a b.zip", "/home/u/Downloads/a b.zip"},
      {"valid_multibyte", "/d/\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "/d/\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"lone_continuation", "a\x80z", "a" + kFffd + "z"},
      {"latin1_byte", "caf\xE9.txt", "caf" + kFffd + ".txt"},
      {"truncated_three_byte", "a\xE2\x82z", "a" + kFffd + "z"},  // one for the pair
      {"truncated_at_end", "a\xF0\x9F\x98", "a" + kFffd},
      {"overlong_slash", "\xC0\xAF", kFffd + kFffd},
      {"overlong_three_byte", "\xE0\x80\xAF", kFffd + kFffd + kFffd},
      {"surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd},
      {"above_10FFFF", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
      {"largest_code_point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"bytes_F5_to_FF", "\xF5\xFF", kFffd + kFffd},
      {"newline_and_controls_stay", "a\nb\tc", "a\nb\tc"},
      {"empty", "", ""},
  };
  for (const Utf8Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToValidUtf8(c.in), c.want);
  }
}

}  // namespace
}  // namespace vs::output
