/*
 * Checks the toolkit's public functions on one thread, from the rewriting of a pattern text to
 * matching and replacing with the compiled handle. A case table covers the rewriting and the
 * template expansion; its rewriting cases compare FinalText with the pattern the handle really
 * holds. The RepFunc tests mostly use a scripted callback that records what it was shown and
 * answers from a list, so they can tell which matches were visited as well as what came out.
 */
#include "regex/regex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "regex/internal/final_text.h"

namespace vs::regex {
namespace {

using internal::FinalText;

struct CompCase {
  const char* name;
  std::string re;
  std::vector<std::string> params;
  const char* tmpl;     // null: `want` is the final text; else RepStrComp of `subject`
  const char* subject;
  std::string want;
};

// Raw strings: every backslash below is one byte of the text.
const CompCase kCompCases[] = {
    {"quote_escape", R"(a\'b)", {}, nullptr, nullptr, "a`b"},
    {"escaped_backslash_before_quote", R"(a\\'b)", {}, nullptr, nullptr, R"(a\\'b)"},
    {"escaped_backslash_then_quote_escape", R"(a\\\'b)", {}, nullptr, nullptr, R"(a\\`b)"},
    {"comment", "x(?#note)y", {}, nullptr, nullptr, "xy"},
    {"two_comments", "x(?#a)y(?#b)z", {}, nullptr, nullptr, "xyz"},
    {"escaped_backslash_before_comment", R"(x\\(?#a)y)", {}, nullptr, nullptr, R"(x\\y)"},
    {"param_one_digit", "^%1$", {"a.b"}, nullptr, nullptr, R"(^a\.b$)"},
    {"param_braces", "^%{1}$", {"a.b"}, nullptr, nullptr, R"(^a\.b$)"},
    {"escaped_reference", R"(\%1)", {}, nullptr, nullptr, R"(\%1)"},
    {"escaped_reference_after_backslash", R"(\\%1)", {}, nullptr, nullptr, R"(\\%1)"},
    {"one_digit_only", "%12", {"v"}, nullptr, nullptr, "v2"},
    {"reference_beyond_values", "%{12}", {"v"}, nullptr, nullptr, ""},
    {"leading_zero", "%{01}", {"v"}, nullptr, nullptr, ""},
    {"no_values", "50%5", {}, nullptr, nullptr, "50"},
    {"no_values_braces", "%{3}x", {}, nullptr, nullptr, "x"},
    {"value_ending_in_backslash", "%1%2", {R"(\)", "z"}, nullptr, nullptr, R"(\\%2)"},
    {"index_twelve_takes_braces_only", "%{12}%12",
     {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "L"}, nullptr, nullptr, "L12"},
    {"inserted_percent_is_escaped", "%1%2", {"%2", "z"}, nullptr, nullptr, R"(\%2z)"},
    {"template", "(a)(b)", {}, "[$2$1]", "xaby", "x[ba]y"},
    {"escaped_template_reference", "(a)(b)", {}, R"([\$1])", "xaby", R"(x[\$1]y)"},
    {"template_reference_beyond_groups", "(a)(b)", {}, "[$7]", "xaby", "x[]y"},
    {"template_dollar_12_is_group_1_then_2", "(a)(b)", {}, "[$12]", "xaby", "x[a2]y"},
    {"template_braces_take_all_digits", "(a)(b)", {}, "[${2}${02}${12}]", "xaby", "x[bb]y"},
    {"template_number_beyond_64_bits", "(a)(b)", {}, "[${99999999999999999999}]", "xaby", "x[]y"},
    {"template_every_match", "[0-9]", {}, "<$0>", "a1b22", "a<1>b<2><2>"},
};

TEST(Comp, RewritesAndExpandsLikeTheCaseTable) {
  for (const CompCase& c : kCompCases) {
    SCOPED_TRACE(c.name);
    // FinalText shows the rewriting alone, and the handle's own pattern shows that Comp gave RE2
    // that same text, whether the handle was new or came from the cache.
    if (c.tmpl == nullptr) {
      EXPECT_EQ(FinalText(c.re, c.params), c.want);
      EXPECT_EQ(Comp(c.re, c.params)->RE().pattern(), c.want);
    } else {
      // Group numbers in a template are read by value, so ${02} is group 2, while %{01} in a
      // pattern is not parameter 1.
      EXPECT_EQ(Comp(c.re, c.params)->RepStrComp(c.subject, c.tmpl), c.want);
    }
  }
}

TEST(Comp, EngineReadsTheFinalText) {
  EXPECT_TRUE(Comp(R"(a\'b)")->Match("xa`by"));
  // The rewriting leaves \%1 in place, and RE2 reads \% as a plain percent sign.
  EXPECT_TRUE(Comp(R"(^\%1$)")->Match("%1"));
  // The first value is escaped to two backslashes, giving \\%2. The pass for parameter 2 then sees
  // a backslash right before %2 and keeps it, so "z" is not used and RE2 matches one backslash
  // followed by %2.
  EXPECT_TRUE(Comp("%1%2", {R"(\)", "z"})->Match(R"(\%2)"));
  EXPECT_TRUE(Comp("^%1$", {"a.b"})->Match("a.b"));
  EXPECT_FALSE(Comp("^%1$", {"a.b"})->Match("axb"));
}

TEST(Comp, QuoteStepDeletesZeroBytes) {
  // The length is needed: without it the string would end at the zero byte.
  const std::string withNul("a\0b", 3);
  EXPECT_EQ(FinalText(withNul, {}), withNul);  // no quote escape: step skipped
  // The step writes a zero over the backslash and a backtick over the quote, then erases every
  // zero byte, the one between a and b included.
  EXPECT_EQ(FinalText(withNul + R"(\')", {}), "ab`");
}

TEST(Comp, CommentStepKnowsNoEscapesAndStaysOnOneLine) {
  // The backslash does not protect the bracket: (?#a) is removed and the backslash is left in
  // front of y.
  EXPECT_EQ(FinalText(R"(x\(?#a)y)", {}), R"(x\y)");
  EXPECT_EQ(FinalText("x(?#a\nb)y", {}), "x(?#a\nb)y");
}

TEST(CompDeathTest, InvalidFinalTextNamesTextAndReason) {
  // This style runs the child as a fresh start of the test binary instead of going on from a fork,
  // which matters once the toolkit's scheduler has a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)Comp("a(b"), "^regex: invalid pattern \"a\\(b\": missing \\)");
  // The newline keeps the comment from being removed, so RE2 gets "(?#" and rejects it; the
  // message prints the newline as \x0a.
  EXPECT_DEATH((void)Comp("x(?#a\nb)y"), "invalid pattern \"x\\(\\?#a\\\\x0ab\\)y\"");
}

TEST(Escape, PutsBackslashBeforeEachMetacharacter) {
  EXPECT_EQ(Escape("a.b"), R"(a\.b)");
  EXPECT_EQ(Escape("50%"), R"(50\%)");
  EXPECT_EQ(Escape(R"(\^$.|?*+()[]{}%)"), R"(\\\^\$\.\|\?\*\+\(\)\[\]\{\}\%)");
  // The explicit length carries the zero byte through; neither it, the dash nor the high byte gets
  // a backslash.
  EXPECT_EQ(Escape(std::string("-_ \0\xff", 5)), std::string("-_ \0\xff", 5));
  EXPECT_EQ(Escape(""), "");
}

// Returns a callback that records the calls, answering from `answers` in turn.
RepCallback scripted(std::vector<MaybeBytes> answers, std::vector<std::string>* seen) {
  // The position in the list lives in the closure, hence mutable; `seen` is only pointed to and
  // must outlive the callback.
  return [answers = std::move(answers), seen, i = std::size_t{0}](GroupData& data) mutable {
    seen->push_back(data(0).value_or("<absent>"));
    // The list needs an answer for each call that happens, the stopping one included.
    return answers[i++];
  };
}

TEST(RepFunc, ReplaceModeStopsAtAbsentAndKeepsTheRest) {
  std::vector<std::string> seen;
  const std::string got =
      Comp("[0-9]")->RepFunc("a1b2c3d", scripted({"X", std::nullopt, "Y"}, &seen));
  // "1" becomes X, "2" is dropped by the absent answer, and "3" is copied without a call, so Y
  // goes unused.
  EXPECT_EQ(got, "aXbc3d");
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "2"}));
}

TEST(RepFunc, EmptyResultDeletesTheMatch) {
  EXPECT_EQ(Comp("[0-9]")->RepFunc("a1b2", [](GroupData&) { return MaybeBytes(""); }), "ab");
}

TEST(RepFunc, VisitingModeCallsUntilAbsentAndReturnsEmpty) {
  for (const bool flag : {false, true}) {  // the flag's value is not read
    SCOPED_TRACE(flag);
    std::vector<std::string> seen;
    // Both the empty and the "x" answer let the visit go on, and neither reaches the result.
    EXPECT_EQ(Comp("[0-9]")->RepFunc("a1b2c3", scripted({"", "x", ""}, &seen), {flag}), "");
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "2", "3"}));
    seen.clear();
    EXPECT_EQ(Comp("[0-9]")->RepFunc("a1b2c3", scripted({"", std::nullopt, ""}, &seen), {flag}), "");
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "2"}));
  }
}

TEST(RepFunc, WithoutMatchesCopiesOrReturnsEmpty) {
  std::vector<std::string> seen;
  EXPECT_EQ(Comp("[0-9]")->RepFunc("abc", scripted({}, &seen)), "abc");
  EXPECT_EQ(Comp("[0-9]")->RepFunc("abc", scripted({}, &seen), {true}), "");
  EXPECT_TRUE(seen.empty());
}

TEST(RepFunc, GroupAccessorTellsAbsentFromEmpty) {
  const RegexpPtr re = Comp("(a)|(b)()");
  std::vector<MaybeBytes> got;
  (void)re->RepFunc("b", [&](GroupData& data) {
    // Group 1 is the branch not taken, so absent; group 3 matched nothing, so empty; 4 and 5 lie
    // beyond the pattern's three groups and also read as empty.
    for (int g = 0; g <= 5; ++g) got.push_back(data(g));
    got.push_back(data(1));  // asked again: the remembered value
    return MaybeBytes("");
  });
  const std::vector<MaybeBytes> want = {"b", std::nullopt, "b", "", "", "", std::nullopt};
  EXPECT_EQ(got, want);
}

TEST(RepFunc, GroupsComeFromASearchOverTheMatchAlone) {
  // In "ab" the match "b" is not at the start, so (^) took no part; over the
  // matched bytes alone it does.
  MaybeBytes caret = "unset";
  (void)Comp("(^)?b")->RepFunc("ab", [&](GroupData& data) {
    caret = data(1);
    return MaybeBytes("");
  });
  // Absent here would mean the groups came from the search over all of "ab"; "unset" would mean
  // the callback never ran.
  EXPECT_EQ(caret, MaybeBytes(""));
}

TEST(RepStrComp, ReferenceToGroupThatTookNoPartEndsTheExpansion) {
  // The match is "b", so $1 is absent and ends the expansion; $2 stays as text although group 2
  // holds "b".
  EXPECT_EQ(Comp("(a)|(b)")->RepStrComp("xby", "[$1|$2]"), "x[|$2]y");
}

TEST(RepStr, UsesTheEngineRewriteRules) {
  // The class after the separator has no slash in it, so only the last part, "/vs-daemon", can
  // reach the end of the text.
  EXPECT_EQ(Comp(R"([\\\/][\w_\-\.]+$)")->RepStr("/usr/local/bin/vs-daemon", ""), "/usr/local/bin");
  EXPECT_EQ(Comp("(a)(b)")->RepStr("xaby", R"(\2\1)"), "xbay");
}

TEST(Match, FindsAMatchAnywhere) {
  const RegexpPtr summary = Comp(R"((?i)-+\s*scan\s+summ?[ae]ry\s*-+)");
  EXPECT_TRUE(summary->Match("\n----------- SCAN SUMMARY -----------\n"));
  EXPECT_TRUE(summary->Match("--scan\tsumery--"));
  // At least one dash is required on each side.
  EXPECT_FALSE(summary->Match("scan summary"));
}

TEST(Comp, SameTextGivesEquivalentHandles) {
  StartPackage();
  StartPackage();  // a second start changes nothing
  // Compares texts and not pointers, since a handle may leave the cache between two calls and be
  // compiled anew.
  EXPECT_EQ(Comp("x(?#c)y")->RE().pattern(), Comp("xy")->RE().pattern());
}

}  // namespace
}  // namespace vs::regex
