/*
 * Tests the rewriting steps from the inside out: the normal form of one bracket, the whole text
 * rewrite, the filling of parameters, and last compRE, which joins them behind the text cache. The
 * fixture compiles its own pattern set for each test, while Escape, compRE and compCache use the
 * process-wide toolkit, whose cache entries outlive a test.
 */
#include "regex/v2/internal/rewrite.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "regex/v2/internal/package.h"
#include "regex/v2/regex.h"

namespace vs::regex::v2::internal {
namespace {

// Pattern texts are raw strings: every backslash is one byte.
struct TextCase {
  const char* name;
  std::string in;
  std::string want;
};

TEST(NormaliseBracket, SortsRangesFirstThenCharacters) {
  // Order is by byte value, with ranges ahead of single items and an escape placed by the
  // character after its backslash. In [z\-a-c] the range a-c leads, then \- (0x2d), then z (0x7a).
  // Bytes count as unsigned: 0xe9 comes after z, where a signed comparison would put it first. The
  // cases marked as literal keep their written order because sorting would change what the class
  // means.
  const TextCase cases[] = {
      {"escape_sorts_under_its_char", R"([z\-a-c])", R"([a-c\-z])"},
      {"negated", "[^ba]", "[^ab]"},
      {"trailing_hyphen_is_single", "[a-]", "[-a]"},
      {"leading_hyphen_is_single", "[-a]", "[-a]"},
      {"ranges_by_first_then_last", "[x-za-fa-c]", "[a-ca-fx-z]"},
      {"range_before_escape", R"([\]0-9])", R"([0-9\]])"},
      {"backslash_pair", R"([\\/])", R"([/\\])"},
      {"caret_stays_literal", "[a^]", "[a^]"},           // not "[^a]", which negates
      {"caret_range_stays_literal", "[z^-b]", "[z^-b]"},  // the range ^-b must not lead
      {"lone_hyphen_stays_literal", "[-%a]", "[-%a]"},    // not "[%-a]", a range
      {"hyphen_after_range", "[a-c-]", "[-a-c]"},
      {"high_bytes_after_ascii", "[\xe9z]", "[z\xe9]"},
      {"lone_caret_content", "[^]", "[^]"},
      {"trailing_backslash_is_single", "[a\\]", "[\\a]"},
      {"one_char", "[a]", "[a]"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NormaliseBracket(c.in), c.want);
  }
}

// The normal form must match exactly the bytes that the written class matches.
TEST(NormaliseBracket, KeepsWhatTheClassMatches) {
  const char* const classes[] = {
      "[a^]",   "[-%a]",  "[%-]",   "[+--]",  "[a-c-]", R"([z\-a-c])", "[^ba]", "[^-%a]",
      "[z^-b]", "[!-#a]", "[<>&]",  R"([\/])", R"([\$\%\(\)\*\+\.\?\[\\]\^\{\|\}])",
  };
  for (const char* cls : classes) {
    SCOPED_TRACE(cls);
    const std::string norm = NormaliseBracket(cls);
    const RE2 before(cls, engine::Options());
    const RE2 after(norm, engine::Options());
    // RE2 matches nothing with a pattern that failed to compile, so without these two checks a
    // pair of broken patterns would agree on every byte and pass.
    ASSERT_TRUE(before.ok());
    ASSERT_TRUE(after.ok()) << norm << ": " << after.error();
    // The counter is an int because an 8-bit one could never reach 256 and end the loop.
    for (int b = 0; b < 256; ++b) {
      const std::string one(1, static_cast<char>(b));
      EXPECT_EQ(RE2::FullMatch(one, before), RE2::FullMatch(one, after)) << "byte " << b << " in " << norm;
    }
  }
}

class RewriteTest : public ::testing::Test {
 protected:
  RewritePatterns p_ = CompileRewritePatterns();
};

TEST_F(RewriteTest, CommentsMarkersAndBrackets) {
  // The cases also fix the order of the steps. In html_args \' first becomes a backtick (0x60),
  // which then sorts after the escaped backslash (0x5c); sorted before that change, it would have
  // stood beside the plain quote (0x27). Backslashes pair up from the left: in a\\\'b the first
  // two are an escaped backslash and the third belongs to the quote.
  const TextCase cases[] = {
      {"path_tail", R"([\\/][^\\/]*$)", R"([/\\][^/\\]*$)"},
      {"markers_come_back", "a%!b!%c", "a%!b!%c"},
      {"comment_deleted", "x(?#c)y", "xy"},
      {"two_comments", "x(?#a)y(?#b)z", "xyz"},
      {"escaped_comment_kept", R"(x\(?#c)y)", R"(x\(?#c)y)"},
      {"comment_after_escaped_backslash", R"(\\(?#c)y)", R"(\\y)"},
      {"quote_is_backtick", R"(a\'b)", "a`b"},
      {"escaped_backslash_before_quote", R"(a\\'b)", R"(a\\'b)"},
      {"three_backslashes_and_quote", R"(a\\\'b)", R"(a\\`b)"},
      {"html", "[<>&]", "[&<>]"},
      {"alphanumeric", "^[A-Za-z0-9]+$", "^[0-9A-Za-z]+$"},
      {"amp_unchanged", "&amp;(amp;)*", "&amp;(amp;)*"},
      {"complex_sel_unchanged", R"((\\|)\$([0-9]|\{[0-9]+\}))", R"((\\|)\$([0-9]|\{[0-9]+\}))"},
      {"escape_set", R"([\\\^\$\.\|\?\*\+\(\)\[\]\{\}\%])", R"([\$\%\(\)\*\+\.\?\[\\\]\^\{\|\}])"},
      {"html_args", R"(([\\]*)([\\"'\']))", R"(([\\]*)(["'\\`]))"},
      {"markers_inside_a_bracket_are_lost", "[%!]", "[!!%%o]"},
      {"escaped_open_bracket", R"(\[ab\])", R"(\[\ab])"},
      {"placeholder_lookalike_text", "%!0!%", "%!0!%"},
      {"no_bracket_close", "[abc", "[abc"},
      {"empty", "", ""},
      {"parameters_left_for_later", "%1[ba]", "%1[ab]"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RewriteText(p_, c.in), c.want);
  }
}

TEST_F(RewriteTest, FillParams) {
  struct Case {
    const char* name;
    std::string in;
    std::vector<std::string> params;
    std::string want;
  };
  // Without braces a reference takes one digit, so %12 is parameter 1 followed by a literal 2,
  // while %{12} is parameter 12. A number too large for an integer is treated like one beyond the
  // values and deleted. A percent sign with no digit after it is no reference and stays.
  const Case cases[] = {
      {"one_digit", "^%1$", {"a.b"}, R"(^a\.b$)"},
      {"braces", "^%{1}$", {"a.b"}, R"(^a\.b$)"},
      {"escaped_stays", R"(\%1)", {"a.b"}, R"(\%1)"},
      {"beyond_values_deleted", "x%3y", {"a", "b"}, "xy"},
      {"zero_deleted", "x%0y", {"a", "b"}, "xy"},
      {"one_digit_only", "%12", {"v"}, "v2"},
      {"braces_many_digits", "%{12}", {"v"}, ""},
      {"leading_zero_in_braces", "%{01}", {"v"}, "v"},
      {"huge_number", "%{99999999999999999999999}", {"v"}, ""},
      {"not_scanned_again", "%1%2", {"%2", "z"}, R"(\%2z)"},
      {"no_values", "50%5", {}, "50"},
      {"percent_alone", "100%", {}, "100%"},
  };
  const auto escape = [](std::string_view v) { return Escape(v); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FillParams(*p_.param, c.in, c.params, escape), c.want);
  }
}

TEST(CompRE, SecondCallComesFromTheTextCache) {
  const std::string text = "(?#only the cache knows)[cba]%1";
  EXPECT_EQ(compRE(text, {"x"}), "[abc]x");
  // Keeping %1 in the stored text lets one entry serve calls with different values, as the next
  // call shows with y.z.
  EXPECT_EQ(compCache().Get(text), "[abc]%1");  // stored before the parameters
  EXPECT_EQ(compRE(text, {"y.z"}), R"([abc]y\.z)");

  // A cached text is used as it is, without the comment and bracket passes.
  const std::string planted = "(?#planted)[zyx]";
  // The planted value differs from what rewriting the key would give, [xyz], so the result shows
  // which of the two was used.
  compCache().Set(planted, "[zyx](?#kept)%1");
  EXPECT_EQ(compRE(planted, {"v"}), "[zyx](?#kept)v");
}

}  // namespace
}  // namespace vs::regex::v2::internal
