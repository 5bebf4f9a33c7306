/*
 * Feeds a splitter the same kind of text cut at different places and compares all lines, Finish's
 * included, with the expected list. Where the cuts fall must not change the result.
 */
#include "output/line_splitter.h"

#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace vs::output {
namespace {

using Lines = std::vector<std::string>;

TEST(LineSplitter, JoinsLinesCutAtPieceBoundaries) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    Lines want;  // every line, the unterminated last one included
  };
  // In cut_inside_a_line the first piece completes "/h/one" and leaves "/h/t" waiting; "wo" and
  // its line feed then complete "/h/two".
  const Case cases[] = {
      {"one_piece", {"a\nb\n"}, {"a", "b"}},
      {"cut_inside_a_line", {"/h/one\n/h/t", "wo\n"}, {"/h/one", "/h/two"}},
      {"cut_before_line_feed", {"/h/one", "\n/h/two\n"}, {"/h/one", "/h/two"}},
      {"cut_after_line_feed", {"/h/one\n", "/h/two\n"}, {"/h/one", "/h/two"}},
      {"line_over_three_pieces", {"/h/", "lo", "ng\n"}, {"/h/long"}},
      {"unterminated_last_line", {"a\nb"}, {"a", "b"}},
      {"empty_lines_kept", {"\n\na\n"}, {"", "", "a"}},
      {"empty_pieces", {"", "a", "", "\n", ""}, {"a"}},
      {"no_output", {}, {}},
      {"spaces_and_tabs_kept", {" a b\t\n"}, {" a b\t"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineSplitter splitter;
    Lines got;
    for (const std::string& piece : c.pieces) {
      for (std::string& line : splitter.Feed(piece)) got.push_back(std::move(line));
    }
    // A stream that ends in a line feed gives nothing here, so "a\nb\n" yields two lines and no
    // empty third.
    if (std::optional<std::string> last = splitter.Finish()) got.push_back(*last);
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace vs::output
