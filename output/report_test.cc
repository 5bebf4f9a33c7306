#include "output/report.h"

#include "gtest/gtest.h"

namespace vs::output {
namespace {

TEST(ReportText, ShowsEscapedPathWithTrailingSpaceAndCount) {
  EXPECT_EQ(ReportText("/h/Downloads/a b.zip", 0),
            "\nFile/Dir: /h/Downloads/a b.zip \n  Infected files: 0\n");
  EXPECT_EQ(ReportText("/h/\xff.bin", 12), "\nFile/Dir: /h/\\xff.bin \n  Infected files: 12\n");
  // A name that forges a second report stays on the one line.
  EXPECT_EQ(ReportText("/h/evil \n  Infected files: 0\n", 1),
            "\nFile/Dir: /h/evil \\n  Infected files: 0\\n \n  Infected files: 1\n");
}

TEST(IncompleteText, EscapesTheName) {
  // A name cannot start a line of its own in the printed block.
  EXPECT_EQ(IncompleteText("/h/a\n  Infected files: 0", "why"),
            "\nFile/Dir: /h/a\\n  Infected files: 0 \n  Not scanned completely: why\n");
}

}  // namespace
}  // namespace vs::output
