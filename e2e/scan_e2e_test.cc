// End to end: the real virusscand, sudo, nice and clamscan in a sandbox of
// their own (see e2e/sandbox.sh), with a real session bus whose notification
// server records every notice. Each test starts the service with a fresh home
// folder, drops files into its folders and checks what the user would see:
// the report on standard output, the quarantine, and the notices.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "settle/change_book.h"

namespace vs::e2e {
namespace {

struct WantNotice {
  const char* colour;  // blue, green or red
  const char* summary;
  std::string body;
};

std::string IconPath(const char* colour) { return DaemonDir() + "/assets/" + colour + ".png"; }

// Waits for at least `want.size()` notices and checks them, in order, as the
// notification server received them: icon, title, body and a 3000 ms timeout.
void ExpectNotices(const std::vector<WantNotice>& want) {
  std::vector<Notice> got;
  WaitUntil([&] { return (got = ReadNotices()).size() >= want.size(); });
  ASSERT_EQ(got.size(), want.size()) << "notices received:\n" << DescribeNotices(got);
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("notice " + std::to_string(i) + " of\n" + DescribeNotices(got));
    EXPECT_EQ(got[i].icon(), IconPath(want[i].colour));
    EXPECT_TRUE(Exists(got[i].icon())) << "icon file missing: " << got[i].icon();
    EXPECT_EQ(got[i].summary, want[i].summary);
    EXPECT_EQ(got[i].body, want[i].body);
    EXPECT_EQ(got[i].expireTimeout, 3000);
  }
}

using ScanE2e = ServiceTest;

TEST_F(ScanE2e, DetectedDownloadIsQuarantinedAndReported) {
  VS_E2E_ENTER_SANDBOX();
  MakeHome(home_);
  Daemon daemon(home_);
  const std::string file = downloads_ + "/invoice.pdf";
  WriteFile(file, infected_);

  ASSERT_TRUE(daemon.WaitForOutput(ReportText(file, 1))) << "output so far:\n" << daemon.Output();
  EXPECT_FALSE(Exists(file));
  EXPECT_EQ(ReadFile(std::string(kQuarantine) + "/invoice.pdf"), infected_);
  // The quarantine notice follows the start notice within 3000 ms and still
  // gets through: the user must learn that the file was moved.
  ExpectNotices({{"blue", kStart, file}, {"red", kQuarantined, file}});
  EXPECT_EQ(daemon.Output(), ReportText(file, 1));
  EXPECT_TRUE(daemon.Running());
}

TEST_F(ScanE2e, CleanDownloadStaysBesideAQuarantinedOne) {
  VS_E2E_ENTER_SANDBOX();
  MakeHome(home_);
  Daemon daemon(home_);
  const std::string bad = downloads_ + "/tool.zip";
  const std::string good = downloads_ + "/notes.txt";
  WriteFile(bad, infected_);
  WriteFile(good, "shopping list: bread, tea\n");

  ASSERT_TRUE(daemon.WaitForOutput(ReportText(bad, 1))) << daemon.Output();
  ASSERT_TRUE(daemon.WaitForOutput(ReportText(good, 0))) << daemon.Output();
  EXPECT_EQ(ReadFile(good), "shopping list: bread, tea\n");
  EXPECT_FALSE(Exists(bad));
  EXPECT_TRUE(Exists(std::string(kQuarantine) + "/tool.zip"));
  EXPECT_FALSE(Exists(std::string(kQuarantine) + "/notes.txt"));

  std::vector<Notice> notices;
  ASSERT_TRUE(WaitUntil([&] {
    notices = ReadNotices();
    for (const Notice& n : notices) {
      if (n.summary == kQuarantined) return true;
    }
    return false;
  })) << DescribeNotices(notices);
  for (const Notice& n : notices) {
    SCOPED_TRACE(DescribeNotices(notices));
    EXPECT_FALSE(n.summary == kSafe && n.body == bad);
    EXPECT_FALSE(n.summary == kQuarantined && n.body == good);
    EXPECT_FALSE(n.summary == kFailure);
    EXPECT_EQ(n.expireTimeout, 3000);
  }
}

TEST_F(ScanE2e, FileInDocumentsIsScannedWithoutDownloadNotices) {
  VS_E2E_ENTER_SANDBOX();
  MakeHome(home_);
  Daemon daemon(home_);
  const std::string clean = documents_ + "/letter.odt";
  const std::string bad = documents_ + "/macro.doc";
  WriteFile(clean, "Dear reader,\n");
  ASSERT_TRUE(daemon.WaitForOutput(ReportText(clean, 0))) << daemon.Output();
  WriteFile(bad, infected_);
  ASSERT_TRUE(daemon.WaitForOutput(ReportText(bad, 1))) << daemon.Output();

  EXPECT_EQ(ReadFile(std::string(kQuarantine) + "/macro.doc"), infected_);
  // Outside Downloads: no start, safe or failure notice; the quarantine
  // notice is shown wherever the file lies. The clean file's notice, had
  // there been one, would have come before the second scan began.
  ExpectNotices({{"red", kQuarantined, bad}});
  EXPECT_EQ(daemon.Output(), ReportText(clean, 0) + ReportText(bad, 1));
}

TEST_F(ScanE2e, DownloadIsScannedOnceUnderItsFinalName) {
  VS_E2E_ENTER_SANDBOX();
  MakeHome(home_);
  Daemon daemon(home_);
  const std::string partial = downloads_ + "/setup.bin.part";
  const std::string final = downloads_ + "/setup.bin";
  // The marker is complete only with the last piece, as a browser writes a
  // download in pieces under a temporary name and renames it when done.
  const std::string marker = Marker();
  const std::vector<std::string> pieces = {
      std::string(64 * 1024, 'a'), std::string(64 * 1024, 'b'), marker.substr(0, marker.size() / 2),
      std::string(), marker.substr(marker.size() / 2) + "\n"};
  // The pieces follow one another as fast as the test can write them; the
  // partial file is settled, and so may be scanned, only if it stays
  // unchanged for more than kSettleMs, which only a stalled test allows.
  auto lastChange = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration longestQuiet{};
  const auto changed = [&] {
    const auto now = std::chrono::steady_clock::now();
    longestQuiet = std::max(longestQuiet, now - lastChange);
    lastChange = now;
  };
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  changed();
  std::string whole;
  for (const std::string& piece : pieces) {
    ASSERT_EQ(::write(fd, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
    changed();
    whole += piece;
  }
  ASSERT_EQ(::close(fd), 0);
  changed();
  ASSERT_EQ(::rename(partial.c_str(), final.c_str()), 0);
  changed();

  ASSERT_TRUE(daemon.WaitForOutput(ReportText(final, 1))) << daemon.Output();
  EXPECT_EQ(ReadFile(std::string(kQuarantine) + "/setup.bin"), whole);
  if (longestQuiet >= std::chrono::milliseconds(settle::kSettleMs)) {
    GTEST_SKIP() << "the test stalled for "
                 << std::chrono::duration_cast<std::chrono::milliseconds>(longestQuiet).count()
                 << " ms while writing, so the partial file may rightly have been scanned";
  }
  EXPECT_EQ(daemon.Output().find("File/Dir: " + partial), std::string::npos) << daemon.Output();
  ExpectNotices({{"blue", kStart, final}, {"red", kQuarantined, final}});
}

TEST_F(ScanE2e, UserWithoutSudoRightsIsScannedButToldTheFileCouldNotBeQuarantined) {
  VS_E2E_ENTER_SANDBOX();
  home_ = "/home/vs-e2e-nobody";
  downloads_ = home_ + "/Downloads";
  MakeHome(home_, kNobody);
  Daemon daemon(home_, kNobody);
  const std::string file = downloads_ + "/report.pdf";
  WriteFile(file, infected_, kNobody);

  // The scan needs no sudo; the move does, and sudo -n never asks for a
  // password: the file is reported infected and stays where it is.
  ASSERT_TRUE(daemon.WaitForOutput(ReportText(file, 1))) << daemon.Output();
  ASSERT_TRUE(daemon.WaitForErrors("could not quarantine " + file + ": sudo: a password is required"))
      << daemon.Errors();
  ASSERT_TRUE(WaitForNotice(kNotQuarantined, file)) << DescribeNotices(ReadNotices());
  ExpectNotices({{"blue", kStart, file}, {"red", kNotQuarantined, file}});
  EXPECT_EQ(daemon.Output(), ReportText(file, 1));
  EXPECT_NE(daemon.Errors().find("sudo refuses the quarantine gate"), std::string::npos) << daemon.Errors();
  EXPECT_EQ(ReadFile(file), infected_);
  EXPECT_FALSE(Exists(kQuarantine));  // the set-up was refused as well
  EXPECT_TRUE(daemon.Running());
}

// What a start, a source install and the package leave on a machine (the
// quarantine, sudo rules, an installed gate) must not change what the tests
// see: the test above runs again in a sandbox made inside this one, where
// all of that is the "host".
TEST_F(ScanE2e, AMachineWhereTheServiceRanLooksFreshToTheTests) {
  VS_E2E_ENTER_SANDBOX();
  ASSERT_EQ(::mkdir("/VirusScan", 0755), 0);
  ASSERT_EQ(::mkdir(kQuarantine, 02770), 0);
  WriteFile("/etc/sudoers.d/virusscan", "nobody ALL=(root) NOPASSWD: ALL\n");
  ASSERT_EQ(::chmod("/etc/sudoers.d/virusscan", 0440), 0);
  ASSERT_EQ(::mkdir("/usr/lib/virusscan", 0755), 0);
  WriteFile("/usr/lib/virusscan/virusscan-gate", "#!/bin/sh\nexit 0\n");
  ASSERT_EQ(::chmod("/usr/lib/virusscan/virusscan-gate", 0755), 0);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const Ran nested = Capture({"/usr/bin/env", "-u", "VS_E2E_INSIDE", "VS_E2E_REQUIRED=1", self,
                              "--gtest_filter=ScanE2e.UserWithoutSudoRightsIsScannedButToldTheFileCouldNotBeQuarantined"});
  EXPECT_TRUE(nested.ok) << nested.output;
  EXPECT_NE(nested.output.find("[  PASSED  ] 1 test"), std::string::npos) << nested.output;
}

TEST_F(ScanE2e, PackagedSudoRulesServeAUserThroughTheGate) {
  VS_E2E_ENTER_SANDBOX();
  InstallRulesFor("nobody");

  home_ = "/home/vs-e2e-nobody";
  downloads_ = home_ + "/Downloads";
  MakeHome(home_, kNobody);
  Daemon daemon(home_, kNobody);
  // The set-up ran through the rules before the service began to watch.
  struct stat st;
  ASSERT_EQ(::stat("/VirusScan", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  ASSERT_EQ(::stat(kQuarantine, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 02660u);

  const std::string bad = downloads_ + "/game.exe";
  WriteFile(bad, infected_, kNobody);
  ASSERT_TRUE(daemon.WaitForOutput(ReportText(bad, 1))) << daemon.Output();
  EXPECT_FALSE(Exists(bad));
  EXPECT_EQ(ReadFile(std::string(kQuarantine) + "/game.exe"), infected_);

  // " -l" inside a name reads like an option once sudo joins the arguments
  // with spaces; the gate reads its own argument vector: a path all the same.
  const std::string dashed = downloads_ + "/notes -l x.txt";
  WriteFile(dashed, infected_, kNobody);
  ASSERT_TRUE(daemon.WaitForOutput(ReportText(bad, 1) + ReportText(dashed, 1))) << daemon.Output();
  EXPECT_EQ(ReadFile(std::string(kQuarantine) + "/notes -l x.txt"), infected_);

  // A file the user cannot read is not scanned with root's eyes: a failed
  // scan that says why, never a safe one.
  const std::string closed = downloads_ + "/closed.txt";
  WriteFile(closed, infected_);
  ASSERT_EQ(::chmod(closed.c_str(), 0600), 0);  // root's
  ASSERT_TRUE(daemon.WaitForOutput("cannot open the file for " + closed + ": Permission denied")) << daemon.Output();
  EXPECT_TRUE(Exists(closed));
  EXPECT_TRUE(WaitForNotice(kFailure, closed)) << DescribeNotices(ReadNotices());
  EXPECT_FALSE(AnyNotice(kSafe)) << DescribeNotices(ReadNotices());
}

TEST_F(ScanE2e, NoSignatureDatabaseIsAFailedScanNeverSafe) {
  VS_E2E_ENTER_SANDBOX();
  ASSERT_EQ(::unlink("/var/lib/clamav/vs-e2e.ndb"), 0);
  MakeHome(home_);
  Daemon daemon(home_);
  const std::string file = downloads_ + "/holiday.jpg";
  WriteFile(file, "not really a picture\n");

  // clamscan exits 2 and still prints a summary with "Infected files: 0":
  // only the exit status tells that nothing was checked.
  ASSERT_TRUE(daemon.WaitForOutput(
      "exit status 2 for " + file +
      ": LibClamAV Error: cli_loaddbdir: No supported database files found in /var/lib/clamav"))
      << daemon.Output();
  ExpectNotices({{"blue", kStart, file}, {"blue", kFailure, file}});
  for (const Notice& n : ReadNotices()) {
    EXPECT_NE(n.summary, kSafe);
  }
  EXPECT_EQ(ReadFile(file), "not really a picture\n");
}

TEST_F(ScanE2e, KeepsRunningWhenAWatchedFolderIsDeletedDuringScans) {
  VS_E2E_ENTER_SANDBOX();
  MakeHome(home_);
  Daemon daemon(home_);
  for (int i = 0; i < 5; ++i) {
    WriteFile(downloads_ + "/part" + std::to_string(i) + ".txt", "some text\n");
  }
  ASSERT_TRUE(WaitUntil([&] { return daemon.Output().find("File/Dir: ") != std::string::npos; }))
      << daemon.Output();
  std::error_code ignored;
  std::filesystem::remove_all(downloads_, ignored);

  const std::string later = documents_ + "/after.txt";
  WriteFile(later, infected_);
  ASSERT_TRUE(daemon.WaitForOutput(ReportText(later, 1))) << daemon.Output();
  EXPECT_TRUE(daemon.Running());
}

TEST_F(ScanE2e, ScansAndQuarantinesWithoutNotifySend) {
  VS_E2E_ENTER_SANDBOX();
  ASSERT_EQ(::unlink("/usr/bin/notify-send"), 0);  // in the sandbox's overlay only
  MakeHome(home_);
  Daemon daemon(home_);
  const std::string file = downloads_ + "/archive.tar";
  WriteFile(file, infected_);

  ASSERT_TRUE(daemon.WaitForOutput(ReportText(file, 1))) << daemon.Output();
  EXPECT_EQ(ReadFile(std::string(kQuarantine) + "/archive.tar"), infected_);
  EXPECT_EQ(daemon.Output(), ReportText(file, 1));  // a failed notice prints nothing
  EXPECT_TRUE(ReadNotices().empty());
  EXPECT_TRUE(daemon.Running());
}

// The real scanner replaced inside the sandbox, to see the failures it can
// cause: each is a failed scan with its failure line, never a safe file.
struct ScannerFault {
  const char* name;
  const char* replacement;  // new content of /usr/bin/clamscan; nullptr removes it
  const char* line;         // how the failure line the service prints begins
};

void PrintTo(const ScannerFault& c, std::ostream* os) { *os << c.name; }

class ScannerFaultE2e : public testing::TestWithParam<ScannerFault> {};

TEST_P(ScannerFaultE2e, IsAFailedScanWithItsReason) {
  VS_E2E_ENTER_SANDBOX();
  const ScannerFault& c = GetParam();
  ASSERT_EQ(::unlink("/usr/bin/clamscan"), 0);  // in the sandbox's overlay only
  if (c.replacement != nullptr) {
    WriteFile("/usr/bin/clamscan", c.replacement);
    ASSERT_EQ(::chmod("/usr/bin/clamscan", 0755), 0);
  }
  const std::string home = "/home/vs-e2e";
  MakeHome(home);
  // The scan command's faults: no warmed private engine takes the download.
  ::setenv("VIRUSSCAN_CLAMD", "none", 1);
  Daemon daemon(home);
  const std::string file = home + "/Downloads/song.mp3";
  WriteFile(file, "la la la\n");

  ASSERT_TRUE(daemon.WaitForOutput(c.line + (" for " + file))) << daemon.Output();
  ExpectNotices({{"blue", kStart, file}, {"blue", kFailure, file}});
  EXPECT_EQ(ReadFile(file), "la la la\n");
  EXPECT_TRUE(daemon.Running());
}

INSTANTIATE_TEST_SUITE_P(
    Scanner, ScannerFaultE2e,
    testing::Values(
        // nice cannot find the program: its own status 127.
        ScannerFault{"missing", nullptr, "exit status 127"},
        ScannerFault{"killed_by_signal", "#!/bin/sh\nkill -KILL $$\n", "signal: killed"},
        // An error after a summary: the summary says 0, the status says failed.
        ScannerFault{"error_after_summary",
                     "#!/bin/sh\necho '----------- SCAN SUMMARY -----------'\necho 'Infected files: 0'\nexit 2\n",
                     "exit status 2"}),
    [](const testing::TestParamInfo<ScannerFault>& info) { return info.param.name; });

}  // namespace
}  // namespace vs::e2e
