#include "regex/engine/engine.h"

#include <gtest/gtest.h>

#include <string>

namespace vs::regex::engine {
namespace {

using namespace std::string_literals;

// Returns every match of `pattern` in `str`, each as its bytes.
std::vector<std::string> matches(std::string_view pattern, std::string_view str) {
  const auto re = CompileOrDie(pattern);
  std::vector<std::string> got;
  ForEachMatch(*re, str, [&](std::size_t s, std::size_t e) {
    got.emplace_back(str.substr(s, e - s));
    return true;
  });
  return got;
}

struct BytesCase {
  const char* name;
  std::string pattern;
  std::string subject;
  std::vector<std::string> want;
};

// In RE2's UTF-8 mode "." and "[^x]" skip a byte that is not valid UTF-8 and
// a pattern holding one does not compile; each byte is one character here.
const BytesCase kBytesCases[] = {
    {"dot_matches_invalid_utf8", "a.b", "a\xff" "b", {"a\xff" "b"}},
    {"dot_matches_nul", "a.b", "a\0b"s, {"a\0b"s}},
    {"negated_class_takes_every_byte", "[^x]+", "\xfe\0\xffx\x80"s, {"\xfe\0\xff"s, "\x80"}},
    {"nul_in_pattern", "a\0b"s, "xa\0by"s, {"a\0b"s}},
    {"invalid_utf8_in_pattern", "\xff+", "a\xff\xff" "b", {"\xff\xff"}},
    {"hex_escape_of_high_byte", R"(\xff)", "a\xff", {"\xff"}},
    {"utf8_literal_matches_its_bytes", "caf\xc3\xa9", "un caf\xc3\xa9!", {"caf\xc3\xa9"}},
    // The price: a UTF-8 character is two characters to the engine.
    {"dot_takes_one_byte_of_utf8", "^.$", "\xc3\xa9", {}},
    {"class_holds_the_separate_bytes", "[\xc3\xa9]", "\xc3\xa9", {"\xc3", "\xa9"}},
    {"case_folding_only_ascii_here", "(?i)k", "K\xe2\x84\xaa", {"K"}},  // no Kelvin sign
};

TEST(Engine, KeepsEveryByteExact) {
  for (const BytesCase& c : kBytesCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(matches(c.pattern, c.subject), c.want);
  }
}

TEST(Engine, RepFuncKeepsBytesAroundAndInsideMatches) {
  const auto re = CompileOrDie("(\\x00)(.)");
  const std::string subject = "\xff\0\x80z\0\0"s;
  const std::string got = RepFunc(*re, subject, [](GroupData& data) {
    return MaybeBytes("<" + *data(2) + *data(1) + ">");
  }, false);
  EXPECT_EQ(got, "\xff<\x80\0>z<\0\0>"s);
}

// The walk over matches follows RE2::GlobalReplace, empty matches included.
TEST(Engine, FindsTheMatchesGlobalReplaceFinds) {
  const struct {
    const char* name;
    const char* pattern;
    const char* subject;
  } cases[] = {
      {"empty_pattern", "", "abc"},
      {"star_leaves_empty_matches", "a*", "baaac"},
      {"empty_alternative_first", "|a", "aa"},
      {"anchors", "^|$", "ab"},
      {"multiline", "(?m)^[a-z]", "ab\ncd\n"},
      {"word_boundary", R"(\b)", "ab cd"},
      {"on_empty_subject", "x*", ""},
      {"lazy", "a+?", "aaa"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto re = CompileOrDie(c.pattern);
    std::string want = c.subject;
    RE2::GlobalReplace(&want, *re, "<\\0>");
    const std::string got = RepFunc(*re, c.subject, [](GroupData& data) {
      return MaybeBytes("<" + *data(0) + ">");
    }, false);
    EXPECT_EQ(got, want);
  }
}

TEST(Engine, ReplaceMatchesStopsReplacingAtTheFirstAbsent) {
  const auto re = CompileOrDie("[0-9]");
  int seen = 0;
  const std::string got = ReplaceMatches(*re, "a1b2c3d", [&](std::size_t, std::size_t) -> MaybeBytes {
    if (++seen == 2) return std::nullopt;
    return std::string("#");
  });
  EXPECT_EQ(got, "a#bc3d");  // the second match is dropped, the rest copied as it was
  EXPECT_EQ(seen, 2);
}

TEST(Engine, GroupsFallBackToTheFullTextWhenTheMatchAloneFails) {
  // \B holds before "x" in "ax" but not at the start of "x" alone.
  const auto re = CompileOrDie(R"(\B(x))");
  MaybeBytes whole, group;
  (void)RepFunc(*re, "ax", [&](GroupData& data) {
    whole = data(0);
    group = data(1);
    return MaybeBytes("");
  }, true);
  EXPECT_EQ(whole, MaybeBytes("x"));
  EXPECT_EQ(group, MaybeBytes("x"));
}

}  // namespace
}  // namespace vs::regex::engine
