/*
 * Tests what StartPackage builds: the escape patterns and the type registry. They check the final
 * pattern texts, the sharing of compiled handles, matching on sample texts, and the registry's
 * contents. Both tables are function-local statics, so the tests share them and may run in any
 * order.
 */
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <string>

#include "textutil/internal/clean.h"
#include "textutil/textutil.h"
#include "textutil/type_convert.h"

namespace vs::textutil {
namespace {

using internal::escapePatterns;

TEST(EscapePatterns, FinalTextsAreInNormalForm) {
  StartPackage();
  struct Case {
    const char* name;
    const regex::v2::Regexp* re;
    std::string want;
  };
  // The wanted texts differ from those given to Comp: class members come out in byte order, so
  // "[<>&]" becomes "[&<>]", and the backtick, written \' in the source, stands as itself.
  const Case cases[] = {
      {"html", escapePatterns().regEscHTML.get(), "[&<>]"},
      {"fix_amp", escapePatterns().regEscFixAmp.get(), "&amp;(amp;)*"},
      // A double quote, a single quote, two backslashes and a backtick.
      {"html_args", escapePatterns().regEscHTMLArgs.get(), R"(([\\]*)(["'\\`]))"},
      {"alphanumeric", escapePatterns().regIsAlphaNumeric.get(), "^[0-9A-Za-z]+$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.re->RE().pattern(), c.want);
    // Len counts the final text, not the source: html_args is written with 17 characters and ends
    // with 16.
    EXPECT_EQ(c.re->Len(), static_cast<std::int64_t>(c.want.size()));
  }
}

TEST(EscapePatterns, CompiledThroughTheToolkitCaches) {
  StartPackage();
  // The toolkit hands out the cached handle for a text it has compiled.
  EXPECT_EQ(regex::v2::Comp("[<>&]"), escapePatterns().regEscHTML);
  // The comparison is between handles, so it passes only if both spellings lead to one compiled
  // object.
  EXPECT_EQ(regex::v2::Comp("[&<>]"), escapePatterns().regEscHTML);  // same final text
}

TEST(EscapePatterns, Matches) {
  struct Case {
    const char* name;
    const regex::v2::Regexp* re;
    std::string text;
    bool whole;  // matches the whole text
    bool any;    // matches somewhere
  };
  const Case cases[] = {
      {"html_lt", escapePatterns().regEscHTML.get(), "<", true, true},
      {"html_none", escapePatterns().regEscHTML.get(), "a\"b", false, false},
      {"amp_thrice_one_match", escapePatterns().regEscFixAmp.get(), "&amp;amp;amp;", true, true},
      {"amp_plain", escapePatterns().regEscFixAmp.get(), "&", false, false},
      {"args_backtick", escapePatterns().regEscHTMLArgs.get(), "\\\\`", true, true},
      {"args_quote", escapePatterns().regEscHTMLArgs.get(), "'", true, true},
      {"args_letter", escapePatterns().regEscHTMLArgs.get(), "a", false, false},
      {"alnum", escapePatterns().regIsAlphaNumeric.get(), "abC09", true, true},
      {"alnum_empty", escapePatterns().regIsAlphaNumeric.get(), "", false, false},
      {"alnum_hyphen", escapePatterns().regIsAlphaNumeric.get(), "ab-c", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // FullMatch must cover the whole text, while PartialMatch accepts a match anywhere in it.
    EXPECT_EQ(RE2::FullMatch(c.text, c.re->RE()), c.whole);
    EXPECT_EQ(RE2::PartialMatch(c.text, c.re->RE()), c.any);
  }
  // The ampersand escape written three times over is one match.
  int matches = 0;
  (void)escapePatterns().regEscFixAmp->RepFunc(
      "x&amp;amp;amp;y", [&](regex::GroupData&) -> regex::MaybeBytes {
        ++matches;
        return "";
      });
  // The starred group takes the two further "amp;" after the first "&amp;", so the callback runs
  // once.
  EXPECT_EQ(matches, 1);
}

TEST(VarType, IsTheSharedTableEntryForEntry) {
  StartPackage();
  EXPECT_EQ(VarType(), regex::v2::common::NewRegistry());
  // Pins the table's size; adding or removing a kind means changing this number too.
  EXPECT_EQ(VarType().size(), 62u);
  EXPECT_EQ(VarType().At("array"), VarType().At("[]any"));
}

}  // namespace
}  // namespace vs::textutil
