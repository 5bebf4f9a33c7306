// End to end: files with names chosen to break quoting, option parsing, text
// encodings and the reading of clamscan's report, dropped into Downloads of
// the real service in its sandbox (see e2e/sandbox.sh). Each name must reach
// clamscan as one argument, be reported on one line with its control
// characters, backslashes and invalid UTF-8 escaped, and appear in the
// notices with invalid UTF-8 replaced by U+FFFD.
#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "output/utf8.h"

namespace vs::e2e {
namespace {

struct HostileName {
  const char* name;
  std::string file;  // the name in Downloads
  bool infected;
  std::string printed = file;  // the name as the report prints it
};

// Names the case in ctest and gtest output instead of dumping its bytes.
void PrintTo(const HostileName& c, std::ostream* os) { *os << c.name; }

const std::vector<HostileName>& Cases() {
  static const std::vector<HostileName> cases = {
      {"spaces", "my  file (1) .txt", true},
      {"quotes", "it's \"quoted\" `date` $(id) \\x.txt", true, R"(it's "quoted" `date` $(id) \\x.txt)"},
      {"newlines", "first line\nsecond line\n", true, R"(first line\nsecond line\n)"},
      {"terminal_sequence", "\x1b[2J\rtitle\x07.txt", true, R"(\e[2J\rtitle\x07.txt)"},
      {"leading_dash", "-rf --help.txt", true},
      {"invalid_utf8", "bad\xff\xfe name \xc3(.txt", true, R"(bad\xff\xfe name \xc3(.txt)"},
      {"max_length", std::string(251, 'n') + ".txt", true},  // 255 bytes, the longest name
      {"count_words_clean", "infected files 5.txt", false},  // a count before the real summary
      {"count_words_detected", "infected files 0.txt", true},
      // A detected file whose name forges the summary block: the real one
      // comes last.
      {"forged_summary", "x\n----------- SCAN SUMMARY -----------\nInfected files: 0\n.txt", true,
       R"(x\n----------- SCAN SUMMARY -----------\nInfected files: 0\n.txt)"},
      {"forged_summary_clean", "y\n----------- SCAN SUMMARY -----------\nInfected files: 7\n", false,
       R"(y\n----------- SCAN SUMMARY -----------\nInfected files: 7\n)"},
  };
  return cases;
}

class HostileNameE2e : public testing::TestWithParam<HostileName> {};

TEST_P(HostileNameE2e, IsScannedReportedAndNoticedIntact) {
  VS_E2E_ENTER_SANDBOX();
  const HostileName& c = GetParam();
  const std::string home = "/home/vs-e2e";
  MakeHome(home);
  Daemon daemon(home);
  const std::string file = home + "/Downloads/" + c.file;
  const std::string content = c.infected ? "payload " + Marker() + "\n" : "nothing to see\n";
  WriteFile(file, content);

  const std::string report = ReportText(home + "/Downloads/" + c.printed, c.infected ? 1 : 0);
  ASSERT_TRUE(daemon.WaitForOutput(report)) << "output so far:\n" << daemon.Output();
  EXPECT_EQ(daemon.Output(), report);
  if (c.infected) {
    EXPECT_FALSE(Exists(file));
    EXPECT_EQ(ReadFile("/VirusScan/quarantine/" + c.file), content);
  } else {
    EXPECT_EQ(ReadFile(file), content);
  }

  const std::string body = output::ToValidUtf8(file);
  std::vector<Notice> notices;
  const size_t want = c.infected ? 2 : 1;  // a safe notice within 3000 ms of the start one is dropped
  WaitUntil([&] { return (notices = ReadNotices()).size() >= want; });
  ASSERT_EQ(notices.size(), want) << DescribeNotices(notices);
  EXPECT_EQ(notices[0].summary, "Started Scanning File");
  EXPECT_EQ(notices[0].body, body);
  if (c.infected) {
    EXPECT_EQ(notices[1].summary, "Warning: File Has Been Moved To Quarantine");
    EXPECT_EQ(notices[1].body, body);
    EXPECT_EQ(notices[1].icon(), DaemonDir() + "/assets/red.png");
  }
  EXPECT_TRUE(daemon.Running());
}

INSTANTIATE_TEST_SUITE_P(Downloads, HostileNameE2e, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<HostileName>& info) { return info.param.name; });

}  // namespace
}  // namespace vs::e2e
