/*
 * Checks the path from pattern text through a compiled handle to replaced text, and the two caches
 * behind it. The tests use one process-wide toolkit, so what one test caches in a process is still
 * there for the next. Handles are compared by pointer, which tells a cached handle from a second
 * compile.
 */
#include "regex/v2/regex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "regex/v2/internal/package.h"

namespace vs::regex::v2 {
namespace {

TEST(Comp, HandleCarriesFinalTextLength) {
  RegexpPtr h = Comp("(?#note)[cba]+%1", {"x.y"});
  ASSERT_NE(h, nullptr);
  // The comment goes, cba is sorted to abc and %1 becomes x\.y: 10 bytes, which Len reports
  // instead of the 16 passed in.
  EXPECT_EQ(h->RE().pattern(), R"([abc]+x\.y)");
  EXPECT_EQ(h->Len(), static_cast<std::int64_t>(h->RE().pattern().size()));
}

TEST(Comp, SameTextSameHandle) {
  RegexpPtr a = Comp("a[yx]b");
  EXPECT_EQ(Comp("a[yx]b"), a);
  EXPECT_EQ(Comp("a[xy]b"), a);  // another text with the same final text
  // Handles are keyed by final text, so the caller's spelling a[yx]b is not a key here.
  EXPECT_EQ(internal::cache().Get("a[xy]b"), a);
  EXPECT_NE(Comp("a[yx]b", {"unused"}), nullptr);
}

TEST(Comp, OwnPatternsAreCachedAtStart) {
  StartPackage();
  EXPECT_EQ(internal::compCache().Get(R"([\\\^\$\.\|\?\*\+\(\)\[\]\{\}\%])"),
            R"([\$\%\(\)\*\+\.\?\[\\\]\^\{\|\}])");
  // Found under its own spelling because rewriting leaves this pattern unchanged.
  EXPECT_NE(internal::cache().Get(R"((\\|)\$([0-9]|\{[0-9]+\}))"), nullptr);
}

TEST(CompDeathTest, InvalidFinalTextIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the purge loop runs a thread
  // The second argument is itself a pattern, searched for in the dying process's stderr, hence the
  // escaped parenthesis.
  EXPECT_DEATH((void)Comp("a(b"), "a\\(b");
}

TEST(Escape, PutsABackslashBeforeEachMetacharacter) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"dot", "a.b", R"(a\.b)"},
      {"percent", "50%", R"(50\%)"},
      {"all", R"(\^$.|?*+()[]{}%)", R"(\\\^\$\.\|\?\*\+\(\)\[\]\{\}\%)"},
      {"others_unchanged", "a-b_c d/e'\"`", "a-b_c d/e'\"`"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Escape(c.in), c.want);
  }
}

TEST(RepFunc, ReplaceStopAndVisit) {
  RegexpPtr h = Comp("[0-9]");
  int calls = 0;
  const RepCallback stopAtSecond = [&](GroupData& data) -> MaybeBytes {
    ++calls;
    if (calls == 2) return std::nullopt;
    return "<" + *data(0) + ">";
  };
  // 1 becomes <1>, 2 is dropped on the absent result, and c3d is copied without a third call.
  EXPECT_EQ(h->RepFunc("a1b2c3d", stopAtSecond), "a<1>bc3d");
  EXPECT_EQ(calls, 2);

  calls = 0;
  // An empty value is not an absent one, so the visit goes on through all three digits.
  EXPECT_EQ(h->RepFunc("a1b2c3d", [&](GroupData&) -> MaybeBytes {
    ++calls;
    return "";
  }, {false}),
            "");
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(h->RepFunc("none", stopAtSecond), "none");
}

TEST(RepStr, TemplatesOfTheToolkit) {
  RegexpPtr h = Comp("(a)(b)");
  struct Case {
    const char* name;
    std::string tmpl;
    std::string want;
  };
  const Case cases[] = {
      {"swap", "[$2$1]", "x[ba]y"},
      {"escaped", R"([\$1])", R"(x[\$1]y)"},
      {"beyond_groups", "[$7]", "x[]y"},
      {"braces", "[${2}]", "x[b]y"},
      {"one_digit_then_text", "[$12]", "x[a2]y"},
      {"empty_deletes", "", "xy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(h->RepStr("xaby", c.tmpl), c.want);
  }
}

}  // namespace
}  // namespace vs::regex::v2
