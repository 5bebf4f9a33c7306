// End to end: backlogs. A download saved while hundreds of other files wait
// is judged next, not after them; a big backlog is told once (a notice and a
// dated line with the folder that holds it), a small one never.
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace vs::e2e {
namespace {

using BacklogE2e = ServiceTest;

// Writes `count` small clean files below `dir`, 50 to a sub-folder.
std::vector<std::string> WriteTree(const std::string& dir, int count) {
  std::vector<std::string> files;
  ::mkdir(dir.c_str(), 0755);
  for (int i = 0; i < count; ++i) {
    const std::string sub = dir + "/part-" + std::to_string(i / 50);
    if (i % 50 == 0) ::mkdir(sub.c_str(), 0755);
    files.push_back(sub + "/file-" + std::to_string(i) + ".txt");
    WriteFile(files.back(), "file " + std::to_string(i) + "\n");
  }
  return files;
}

// Returns how often `text` occurs in `in` before `end`.
int Occurrences(const std::string& in, const std::string& text, std::size_t end = std::string::npos) {
  int n = 0;
  for (std::size_t at = in.find(text); at != std::string::npos && at < end; at = in.find(text, at + 1)) ++n;
  return n;
}

std::vector<Notice> BacklogNotices() {
  std::vector<Notice> out;
  for (const Notice& n : ReadNotices()) {
    if (n.summary.starts_with("Scanning ") && n.summary.ends_with(" New Files")) out.push_back(n);
  }
  return out;
}

TEST_F(BacklogE2e, ADownloadIsJudgedAheadOfTheBacklog) {
  VS_E2E_ENTER_SANDBOX();
  MakeHome(home_);
  Daemon daemon(home_);
  const std::string tree = documents_ + "/tree";
  WriteTree(tree, 300);
  const std::string backlogReport = "\nFile/Dir: " + tree + "/";
  ASSERT_TRUE(WaitUntil([&] { return Occurrences(daemon.Output(), backlogReport) >= 3; }, std::chrono::minutes(2)))
      << daemon.Output() << daemon.Errors();
  const int before = Occurrences(daemon.Output(), backlogReport);
  const std::string download = downloads_ + "/setup.exe";
  WriteFile(download, infected_);
  ASSERT_TRUE(daemon.WaitForOutput(ReportText(download, 1))) << daemon.Errors();
  // It settles in about a second and then waits for one scan and one pause
  // at most; behind the backlog it would have come after some 290 reports.
  const std::string output = daemon.Output();
  const int ahead = Occurrences(output, backlogReport, output.find(ReportText(download, 1))) - before;
  EXPECT_LT(ahead, 40) << "backlog files reported between the download's save and its report";
  EXPECT_FALSE(Exists(download));
}

TEST_F(BacklogE2e, ABigBacklogIsToldOnceASmallOneNever) {
  VS_E2E_ENTER_SANDBOX();
  MakeHome(home_);
  Daemon daemon(home_);
  const auto reports = [&] { return Occurrences(daemon.Output(), "\nFile/Dir: "); };
  WriteTree(documents_ + "/small", 50);
  ASSERT_TRUE(WaitUntil([&] { return reports() == 50; }, std::chrono::minutes(3))) << daemon.Errors();
  EXPECT_TRUE(BacklogNotices().empty()) << DescribeNotices(ReadNotices());

  const std::string import = home_ + "/Pictures/import";
  WriteTree(import, 400);
  ASSERT_TRUE(WaitUntil([&] { return reports() == 450; }, std::chrono::minutes(8))) << daemon.Errors();
  const std::vector<Notice> told = BacklogNotices();
  ASSERT_EQ(told.size(), 1u) << DescribeNotices(ReadNotices());
  const int files = std::stoi(told[0].summary.substr(std::string("Scanning ").size()));
  EXPECT_GT(files, 100);
  EXPECT_LE(files, 400);
  EXPECT_TRUE(told[0].body.starts_with("Most of them are in " + import + "; about ")) << told[0].body;
  EXPECT_EQ(Occurrences(daemon.Errors(), "files are waiting to be scanned, most of them in " + import + ";"), 1)
      << daemon.Errors();
  EXPECT_EQ(Occurrences(daemon.Errors(), "files are waiting to be scanned"), 1) << daemon.Errors();
}

}  // namespace
}  // namespace vs::e2e
