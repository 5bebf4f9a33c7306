#include "engine/command_engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "test_support/test_util.h"

namespace vs::engine {
namespace {

using process::ExitStatus;
using test_support::kSummary0;
using test_support::kSummary1;
using test_support::ReadCalls;
using vs::TempDir;
using test_support::WriteFile;
using test_support::WriteRecorder;

ScanRun ran(int code, std::string out, std::string err = "") {
  return {ExitStatus{.code = code}, std::move(out), std::move(err)};
}

struct CheckCase {
  const char* name;
  ScanRun run;
  Verdict want;
  std::string failure;  // for kFailed
  std::string detail;   // the detail's start
  std::string signature = {};
};

TEST(JudgeCheck, TheExitStatusDecidesAndTheTextExplains) {
  const std::string limit = "Heuristics.Limits.Exceeded.";
  const std::vector<CheckCase> cases = {
      {"clean", ran(0, "stdin: OK\n" + kSummary0), Verdict::kClean, "", ""},
      {"clean_without_summary", ran(0, ""), Verdict::kClean, "", ""},
      {"found", ran(1, "stdin: Win.Test FOUND\n" + kSummary1), Verdict::kInfected, "", "", "Win.Test"},
      {"found_text_says_0", ran(1, "stdin: Win.Test FOUND\n" + kSummary0), Verdict::kInfected, "", "", "Win.Test"},
      {"file_size", ran(1, "stdin: " + limit + "MaxFileSize FOUND\n" + kSummary1), Verdict::kIncomplete, "",
       "it is larger than the scanner's file size limit (Heuristics.Limits.Exceeded.MaxFileSize)"},
      {"scan_size", ran(1, "stdin: " + limit + "MaxScanSize FOUND\n" + kSummary1), Verdict::kIncomplete, "",
       "it unpacks to more data"},
      {"unknown_limit", ran(1, "stdin: " + limit + "MaxSomething FOUND\n" + kSummary1), Verdict::kIncomplete,
       "", "the scanner stopped at one of its limits"},
      {"limit_and_signature", ran(1, "stdin: " + limit + "MaxFiles FOUND\nstdin: Win.Test FOUND\n" + kSummary1),
       Verdict::kInfected, "", "", "Win.Test"},
      {"link_or_fifo", ran(67, "", "virusscan-gate: /h/x: a symbolic link: not a regular file\n"),
       Verdict::kSkipped, "", ""},
      {"sudo_refused", ran(1, "", "sudo: a password is required\n"), Verdict::kFailed, "exit status 1",
       "sudo refused: sudo: a password is required"},
      {"sudo_not_allowed", ran(1, "", "Sorry, user nobody is not allowed to execute '/g check /x' as root.\n"),
       Verdict::kFailed, "exit status 1", "sudo refused: Sorry, user nobody is not allowed"},
      // A warning of sudo's is not a refusal: the scanner ran, and its error shows.
      {"sudo_warning_then_no_database",
       ran(2, kSummary0,
           "sudo: unable to resolve host vm: Name or service not known\nLibClamAV Error: cli_loaddbdir: "
           "No supported database files found\n"),
       Verdict::kFailed, "exit status 2", "sudo: unable to resolve host vm: Name or service not known / LibClamAV"},
      {"no_database", ran(2, kSummary0, "LibClamAV Error: cli_loaddbdir: No supported database\nERROR: Can't open\n"),
       Verdict::kFailed, "exit status 2", "LibClamAV Error: cli_loaddbdir: No supported database / ERROR"},
      {"clamscan_missing", ran(127, "", "nice: 'clamscan': No such file or directory\n"), Verdict::kFailed,
       "exit status 127", "nice: 'clamscan': No such file or directory"},
      {"unreadable", ran(66, "", "virusscan-gate: /h/x: Permission denied: cannot be opened by the caller\n"),
       Verdict::kFailed, "exit status 66", "virusscan-gate: /h/x: Permission denied"},
      {"replaced", ran(68, "", "virusscan-gate: /h/x: not the file that was judged\n"), Verdict::kFailed,
       "exit status 68", "virusscan-gate: /h/x: not the file"},
      {"killed", {ExitStatus{.signaled = true, .signal = 9}, kSummary0, ""}, Verdict::kFailed, "signal: killed", ""},
      {"did_not_start", {Fail(ErrnoError(ENOENT, "start sudo")), "", ""}, Verdict::kFailed,
       "start sudo: No such file or directory", ""},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = JudgeCheck(c.run);
    EXPECT_EQ(out.verdict, c.want);
    EXPECT_EQ(out.failure, c.failure);
    EXPECT_TRUE(out.detail.starts_with(c.detail)) << out.detail;
    EXPECT_EQ(out.signature, c.signature);
    EXPECT_FALSE(out.moved);
    if (c.want == Verdict::kInfected) { EXPECT_GE(out.infected, 1); }
  }
}

TEST(JudgeMove, OnlyTheGatesMovedLineCountsAsMoved) {
  const Outcome moved = JudgeMove(ran(0, "moved to '/VirusScan/quarantine/a\nb.001'\n"));
  EXPECT_EQ(moved.verdict, Verdict::kInfected);
  EXPECT_TRUE(moved.moved);
  EXPECT_EQ(moved.quarantineName, "/VirusScan/quarantine/a\nb.001");  // a line feed in a name stays
  for (const ScanRun& run : {ran(0, ""), ran(0, "moved to '"), ran(69, "", "virusscan-gate: it has other hard links\n"),
                             ran(1, "", "sudo: a password is required\n")}) {
    const Outcome out = JudgeMove(run);
    EXPECT_EQ(out.verdict, Verdict::kInfected);
    EXPECT_FALSE(out.moved);
    EXPECT_FALSE(out.detail.empty());
  }
}

TEST(OneLine, DropsControlsJoinsLinesAndBounds) {
  EXPECT_EQ(OneLine("\a\aWARNING: a\n\nERROR: b\n"), "WARNING: a / ERROR: b");
  EXPECT_EQ(OneLine("x\x1b[31m\r\n"), "x[31m");
  const std::string longText = OneLine(std::string(5000, 'e'));
  EXPECT_LE(longText.size(), 310u);
  EXPECT_TRUE(longText.ends_with("..."));
}

TEST(GateCommands, AreTheGateAnActionAndThePathAsOneArgument) {
  const std::string odd = "/h/Downloads/a --log=/etc/x -- /";
  EXPECT_EQ(CheckCommand("sudo", "/g", odd), (std::vector<std::string>{"sudo", "-n", "/g", "check", odd}));
  EXPECT_EQ(MoveCommand("sudo", "/g", odd), (std::vector<std::string>{"sudo", "-n", "/g", "move", odd}));
}

TEST(CheckGateAccess, AsksSudoToListTheGateAndTellsOldRules) {
  if (::geteuid() != 0) GTEST_SKIP() << "the gate must be root's: needs root to make one";
  TempDir dir;
  const std::string gate = dir / "gate";
  WriteFile(gate, "", 0755);
  struct AccessCase {
    const char* name;
    const char* sudo;  // shell lines of the sudo stand-in
    GateAccess want;
  };
  const AccessCase cases[] = {
      {"allowed", "exit 0", GateAccess::kAllowed},
      {"refused", "exit 1", GateAccess::kRefused},
      {"old_rules", "[ \"$3\" = nice ] && exit 0; exit 1", GateAccess::kOldRules},
  };
  for (const AccessCase& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((dir / "sudo.log").c_str());
    WriteRecorder(dir / "sudo", dir / "sudo.log", c.sudo);
    EXPECT_EQ(CheckGateAccess({.sudo = dir / "sudo", .gate = gate}), c.want);
    const auto calls = ReadCalls(dir / "sudo.log");
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0], (std::vector<std::string>{"-n", "-l", gate, "check", "/"}));
  }
  EXPECT_EQ(CheckGateAccess({.sudo = dir / "sudo", .gate = dir / "missing"}), GateAccess::kMissing);
  // A gate that others may change is never run, whatever sudo says.
  ASSERT_EQ(::chmod(gate.c_str(), 0777), 0);
  EXPECT_EQ(CheckGateAccess({.sudo = dir / "sudo", .gate = gate}), GateAccess::kNotRoots);
  ASSERT_EQ(::chmod(gate.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  EXPECT_EQ(CheckGateAccess({.sudo = dir / "sudo", .gate = gate}), GateAccess::kNotRoots);
}

// The engine against the real nice and clamscan with a one-signature
// database of a harmless marker, through stand-ins for sudo and the gate.
class RealScanner : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/clamscan", X_OK) != 0) GTEST_SKIP() << "clamscan is not installed";
    for (const char* sub : {"db", "q", "in"}) ASSERT_EQ(::mkdir((dir_ / sub).c_str(), 0755), 0);
    test_support::WriteMarkerDatabase(dir_ / "db", marker_);
    test_support::WriteGateStandIns(dir_.path(), dir_ / "db", dir_ / "q");
  }

  Outcome Scan(const std::string& file) {
    return CommandEngine({.sudo = dir_ / "sudo", .gate = dir_ / "gate"}).Scan(file);
  }

  TempDir dir_;
  const std::string marker_ = "VSMARKER-HARMLESS-0001";
};

TEST_F(RealScanner, MovesOnlyWhatASignatureMatchedWithoutASecondScan) {
  const std::string bad = dir_ / "in/bad -name.txt";
  const std::string good = dir_ / "in/good.txt";
  WriteFile(bad, "hello " + marker_ + " bye\n");
  WriteFile(good, "nothing to see\n");
  EXPECT_EQ(Scan(bad), (Outcome{Verdict::kInfected, 1, true, "", "Test.Marker.UNOFFICIAL",
                                dir_ / "q/bad -name.txt"}));
  EXPECT_NE(::access(bad.c_str(), F_OK), 0);
  EXPECT_EQ(::access((dir_ / "q/bad -name.txt").c_str(), F_OK), 0);
  const auto calls = ReadCalls(dir_ / "sudo.log");
  ASSERT_EQ(calls.size(), 2u);  // one look, one move
  EXPECT_EQ(calls[1].at(2), "move");
  EXPECT_EQ(Scan(good), (Outcome{Verdict::kClean, 0, false, ""}));
  EXPECT_EQ(::access(good.c_str(), F_OK), 0);
  EXPECT_EQ(ReadCalls(dir_ / "sudo.log").size(), 3u);  // a clean file is looked at once
}

// clamscan's built-in file size limit is 100 MB; past it the file is skipped
// with exit status 0 and "OK" unless the limit alert is on. A sparse file
// costs no disk space.
TEST_F(RealScanner, AFilePastTheSizeLimitIsIncompleteAndStaysInPlace) {
  const std::string big = dir_ / "in/big.bin";
  const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, marker_.data(), marker_.size(), 30 << 20), static_cast<ssize_t>(marker_.size()));
  ASSERT_EQ(::ftruncate(fd, 110 << 20), 0);
  ::close(fd);
  const Outcome out = Scan(big);
  EXPECT_EQ(out.verdict, Verdict::kIncomplete);
  EXPECT_EQ(out.detail,
            "it is larger than the scanner's file size limit (Heuristics.Limits.Exceeded.MaxFileSize)");
  EXPECT_EQ(::access(big.c_str(), F_OK), 0);
  EXPECT_EQ(ReadCalls(dir_ / "sudo.log").size(), 1u);  // never the moving pass
}

TEST_F(RealScanner, ALinkIsSkipped) {
  const std::string target = dir_ / "bad.txt";
  WriteFile(target, marker_ + "\n");
  const std::string link = dir_ / "in/link.txt";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(Scan(link).verdict, Verdict::kSkipped);
  EXPECT_EQ(::access(target.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace vs::engine
