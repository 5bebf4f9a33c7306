/*
 * Starts several threads that append to one record at the same time, then splits the file at its
 * line feeds and compares the lines with those that were sent. Order is left out of the
 * comparison, because the threads may interleave in any way.
 */
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "quarantine/quarantine_record.h"
#include "test_support/test_util.h"

namespace vs::quarantine {
namespace {

// Writers append long lines at once, each through its own descriptor as two
// scans or two services would: every line arrives whole, none is lost.
TEST(AppendRecordLineConcurrent, WritersNeverMixOrLoseLines) {
  TempDir dir;
  const std::string path = dir / "state/quarantine.log";
  constexpr int kThreads = 8, kLines = 300;
  // Thread and index make each line unique, and the long run of one letter per thread makes a
  // mixed line differ from the expected ones.
  auto line = [](int t, int i) {
    return std::to_string(t) + "/" + std::to_string(i) + " " +
           std::string(500, static_cast<char>('a' + t)) + "\n";
  };
  std::vector<std::thread> threads;
  // One slot per thread, so counting needs no lock; the slots are read after the joins.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        if (!AppendRecordLine(path, line(t, i)).has_value()) ++failures[t];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));

  std::set<std::string> want;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) want.insert(line(t, i));
  }
  // A multiset keeps duplicates, so a line written twice shows up.
  std::multiset<std::string> got;
  const std::string all = test_support::ReadFile(path);
  for (std::size_t at = 0; at < all.size();) {
    const std::size_t lf = all.find('\n', at);
    ASSERT_NE(lf, std::string::npos) << "the record ends in a cut line";
    got.insert(all.substr(at, lf + 1 - at));
    at = lf + 1;
  }
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin(), want.end()));
}

}  // namespace
}  // namespace vs::quarantine
