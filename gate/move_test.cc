#include "gate/move.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gate/request.h"

namespace vs::gate {
namespace {

TEST(NumberedName, KeepsTheNameThenCountsWithoutEnd) {
  EXPECT_EQ(NumberedName("setup.exe", 0), "setup.exe");
  EXPECT_EQ(NumberedName("setup.exe", 1), "setup.exe.001");
  EXPECT_EQ(NumberedName("setup.exe", 999), "setup.exe.999");
  EXPECT_EQ(NumberedName("setup.exe", 1000), "setup.exe.1000");
  // Cut so that the number always fits one entry's name.
  const std::string longest(kMaxName, 'n');
  EXPECT_EQ(NumberedName(longest, 0), longest);
  EXPECT_EQ(NumberedName(longest, 7), std::string(kMaxName - 4, 'n') + ".007");
  EXPECT_EQ(NumberedName(longest, 12345).size(), kMaxName);
}

TEST(HighestNumber, FindsTheNextFreeNumberAmongTheNamesOfOneFile) {
  struct Case {
    const char* name;
    std::vector<std::string> entries;
    unsigned long long want;
  };
  const std::string longest(kMaxName, 'n');
  const Case cases[] = {
      {"none", {}, 0},
      {"only_the_name", {"a.txt"}, 0},
      {"gaps_do_not_matter", {"a.txt", "a.txt.001", "a.txt.007"}, 7},
      {"past_three_digits", {"a.txt.999", "a.txt.1000"}, 1000},
      {"other_files", {"b.txt.050", "a.txt.x01", "a.txt.01", "a.txt.000"}, 0},
      {"a_longer_name", {"a.txt.gz.004"}, 0},
      {"cut_names", {longest.substr(0, kMaxName - 4) + ".012"}, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string(c.name) == "cut_names" ? longest : "a.txt";
    EXPECT_EQ(HighestNumber(name, c.entries), c.want);
  }
}

}  // namespace
}  // namespace vs::gate
