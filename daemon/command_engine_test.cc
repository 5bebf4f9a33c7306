/*
 * Checks the scan engine from its text handling up to real processes. The table tests feed canned
 * exit statuses and scanner output to the judging functions, and the command builders are compared
 * word by word. SudoAllowsScans then runs a recorder script in place of sudo, whose log shows
 * which arguments were passed and how often. Last, a fixture runs the installed clamscan on files
 * in a temporary folder, so that the printed text, the exit status and the move are checked
 * together.
 */
#include "daemon/command_engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "daemon/test_util.h"
#include "gtest/gtest.h"

namespace vs::daemon {
namespace {

using process::ExitStatus;
using testing::kSummary0;
using testing::kSummary1;
using testing::ReadCalls;
using testing::TempDir;
using testing::WriteFile;
using testing::WriteRecorder;

// A run that ended by itself; signaled keeps its default, so Judge goes on to look at the code.
Result<ExitStatus> exited(int code) { return ExitStatus{.code = code}; }
// A run ended by a signal. Judge tests signaled before it trusts the code, so even a complete
// summary cannot turn this into a verdict.
Result<ExitStatus> killed() { return ExitStatus{.signaled = true, .signal = 9}; }

// The positional fields after failure are the signature and the quarantine name, so detail is set
// by name.
Outcome failed(std::string failure, std::string detail = "") {
  Outcome out{Verdict::kFailed, 0, false, std::move(failure)};
  out.detail = std::move(detail);
  return out;
}

// One call of Judge: run, report and err are its three arguments, and want is the outcome expected
// from them.
struct JudgeCase {
  const char* name;
  Result<ExitStatus> run;
  Report report;
  std::string err;
  Outcome want;
};

TEST(Judge, TheExitStatusDecides) {
  const Report none;
  // A summary that counts 0 infected files. It is paired below with exit statuses 0, 1 and 2 to
  // show that the status outranks the count.
  const Report clean{true, true, 0, false};
  const Report moved{true, true, 3, true};
  // Exit status 1 is shared by a detection and by sudo's refusal, and only the summary separates
  // them. With a summary that counts 0, the result is still kInfected with max(0, 1) = 1; without
  // one it is a failure. The bell in infected_moved leaves no trace, since standard error is read
  // only for failures.
  const std::vector<JudgeCase> cases = {
      {"clean", exited(0), clean, "", {Verdict::kClean, 0, false, ""}},
      {"clean_without_summary", exited(0), none, "", {Verdict::kClean, 0, false, ""}},
      {"infected_moved", exited(1), moved, "\a", {Verdict::kInfected, 3, true, ""}},
      {"infected_text_says_0", exited(1), clean, "", {Verdict::kInfected, 1, false, ""}},
      {"sudo_refused", exited(1), none, "sudo: a password is required\n",
       failed("exit status 1", "sudo refused: sudo: a password is required")},
      {"sudo_not_allowed", exited(1), none,
       "Sorry, user nobody is not allowed to execute '/usr/bin/nice x' as root.\n",
       failed("exit status 1", "sudo refused: Sorry, user nobody is not allowed to execute "
                               "'/usr/bin/nice x' as root.")},
      {"no_database", exited(2), clean,
       "LibClamAV Error: cli_loaddbdir: No supported database files found\nERROR: Can't open\n",
       failed("exit status 2",
              "LibClamAV Error: cli_loaddbdir: No supported database files found / ERROR: Can't open")},
      {"clamscan_missing", exited(127), none, "nice: 'clamscan': No such file or directory\n",
       failed("exit status 127", "nice: 'clamscan': No such file or directory")},
      {"killed", killed(), clean, "", failed("signal: killed")},
      {"did_not_start", Fail(ErrnoError(ENOENT, "start sudo")), none, "",
       failed("start sudo: No such file or directory")},
  };
  for (const JudgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Judge(c.run, c.report, c.err), c.want);
  }
}

// One looking pass that ended by itself with code and printed out. detailStart is only a prefix,
// so an empty one accepts whatever detail there is and the case then checks the verdict alone.
struct CheckCase {
  const char* name;
  int code;
  std::string out;
  Verdict want;
  std::string detailStart;
};

TEST(JudgeCheck, TellsLimitsFromSignaturesAndLinks) {
  const std::string f = "/h/Downloads/x.zip";
  const std::string limit = "Heuristics.Limits.Exceeded.";
  // The limit cases exit with 1 like a real detection, so the names alone decide. MaxSomething
  // matches no row of the limit table and gets the general sentence, yet stays kIncomplete because
  // the common prefix matched. Exit status 0 needs the text too: "Symbolic link" makes it kSkipped
  // instead of kClean.
  const std::vector<CheckCase> cases = {
      {"clean", 0, f + ": OK\n" + kSummary0, Verdict::kClean, ""},
      {"file_size", 1, f + ": " + limit + "MaxFileSize FOUND\n" + kSummary1, Verdict::kIncomplete,
       "it is larger than the scanner's file size limit"},
      {"scan_size", 1, f + ": " + limit + "MaxScanSize FOUND\n" + kSummary1, Verdict::kIncomplete,
       "it unpacks to more data"},
      {"recursion", 1, f + ": " + limit + "MaxRecursion FOUND\n" + kSummary1, Verdict::kIncomplete,
       "it nests archives deeper"},
      {"unknown_limit", 1, f + ": " + limit + "MaxSomething FOUND\n" + kSummary1,
       Verdict::kIncomplete, "the scanner stopped at one of its limits"},
      {"real_signature", 1, f + ": Win.Test FOUND\n" + kSummary1, Verdict::kInfected, ""},
      {"through_real_path", 1, f + " (real path: '/d/x.zip'): " + limit + "MaxFileSize FOUND\n" +
                                   kSummary1,
       Verdict::kIncomplete, "it is larger"},
      // A name that holds a limit alert of its own decides nothing: only the
      // line that starts with the whole path counts.
      {"forged_limit_in_name", 1,
       "/h/Downloads/y: " + limit + "MaxFileSize FOUND\n: Win.Test FOUND\n" + kSummary1,
       Verdict::kInfected, ""},
      {"link_refused", 0, f + ": Symbolic link\n" + kSummary0, Verdict::kSkipped, ""},
      {"sudo_refused", 1, "", Verdict::kFailed, ""},
      {"scanner_error", 2, kSummary0, Verdict::kFailed, ""},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    // This path holds a line feed, so the scanner's report on it spans two lines. Searching for
    // the whole path leaves ": Win.Test FOUND" as the rest, and Win.Test is no limit alert. The
    // name is wrapped in std::string because comparing two char pointers would compare addresses.
    const std::string file = std::string(c.name) == "forged_limit_in_name"
                                 ? "/h/Downloads/y: " + limit + "MaxFileSize FOUND\n"
                                 : f;
    const Outcome out = JudgeCheck({ExitStatus{.code = c.code}, c.out, ""}, file);
    EXPECT_EQ(out.verdict, c.want);
    EXPECT_TRUE(out.detail.starts_with(c.detailStart)) << out.detail;
    // The looking pass has no --move option, so even an infected file is still in its place here.
    EXPECT_FALSE(out.moved);
  }
}

TEST(OneLine, DropsControlsJoinsLinesAndBounds) {
  // The bells vanish, the first line feed becomes " / ", the second adds nothing because the text
  // already ends in a separator, and the last separator is trimmed.
  EXPECT_EQ(OneLine("\a\aWARNING: a\n\nERROR: b\n"), "WARNING: a / ERROR: b");
  // Only the escape byte itself is dropped; the printable rest of the colour sequence stays.
  EXPECT_EQ(OneLine("x\x1b[31m\r\n"), "x[31m");
  const std::string longText = OneLine(std::string(5000, 'e'));
  // Here the result is 300 bytes plus "...", 303 in all. A separator added at 299 bytes would make
  // it 305, so the bound leaves some room.
  EXPECT_LE(longText.size(), 310u);
  EXPECT_TRUE(longText.ends_with("..."));
}

TEST(ScanCommands, EndInDoubleDashAndThePath) {
  // The end that both commands share. The path has a space and a dash in it and must still come
  // out as one unquoted word, since no shell reads the command.
  const std::string tail[] = {"--exclude-dir=/VirusScan/quarantine", "--follow-dir-symlinks=0",
                              "--follow-file-symlinks=0", "--", "/h/Downloads/a -b"};
  std::vector<std::string> scan = {"sudo", "-n", "nice", "-n", "15", "clamscan", "-r", "--bell",
                                   "--move=/VirusScan/quarantine"};
  // Neither --bell nor --move appears here: the looking pass must not be able to move a file.
  std::vector<std::string> check = {"sudo", "-n",  "nice", "-n", "15", "clamscan", "-r",
                                    "--alert-exceeds-max=yes"};
  scan.insert(scan.end(), std::begin(tail), std::end(tail));
  check.insert(check.end(), std::begin(tail), std::end(tail));
  EXPECT_EQ(ScanCommand("sudo", "/VirusScan/quarantine", "/h/Downloads/a -b"), scan);
  EXPECT_EQ(CheckCommand("sudo", "/VirusScan/quarantine", "/h/Downloads/a -b"), check);
}

TEST(SudoAllowsScans, AsksSudoToListBothCommandsWithoutAPassword) {
  TempDir dir;
  // The script's last command sets its exit status, so the first round grants the commands and the
  // second refuses them. The log is removed at the start of a round, so that the call counts below
  // belong to that round alone.
  for (const char* end : {"exit 0", "exit 1"}) {
    SCOPED_TRACE(end);
    ::unlink((dir / "sudo.log").c_str());
    WriteRecorder(dir / "sudo", dir / "sudo.log", end);
    const CommandEngineOptions options{.sudo = dir / "sudo", .quarantineDir = "/q"};
    EXPECT_EQ(SudoAllowsScans(options), std::string(end) == "exit 0");
    const auto calls = ReadCalls(dir / "sudo.log");
    ASSERT_FALSE(calls.empty());
    // The log holds the arguments without the program's own name, so "-l", third in the full
    // command, is second here. It must stand before "nice", or it would become part of the command
    // that sudo is asked about.
    EXPECT_EQ(calls[0], (std::vector<std::string>{"-n", "-l", "nice", "-n", "15", "clamscan", "-r",
                                                  "--bell", "--move=/q", "--exclude-dir=/q",
                                                  "--follow-dir-symlinks=0",
                                                  "--follow-file-symlinks=0", "--", "/"}));
    if (std::string(end) == "exit 0") {
      ASSERT_EQ(calls.size(), 2u);
      EXPECT_EQ(calls[1].at(7), "--alert-exceeds-max=yes");
    } else {
      EXPECT_EQ(calls.size(), 1u);  // the first refusal decides
    }
  }
}

// The real nice and clamscan with a one-signature database of a harmless
// marker. The stand-in sudo drops "-n" and adds "-d DB": the scan commands
// have no -d, and the system's database folder must not be touched by a test.
class RealScanner : public ::testing::Test {
 protected:
  // Builds the database, the quarantine and the input folder anew for each test. Skipping here
  // also keeps the test body from running where clamscan is missing.
  void SetUp() override {
    if (::access("/usr/bin/clamscan", X_OK) != 0) GTEST_SKIP() << "clamscan is not installed";
    std::string hex;
    // The signature's body must be in hexadecimal: 'V' is 0x56 and becomes "56". The unsigned type
    // keeps the shifted value within the 16 digits.
    for (unsigned char ch : marker_) {
      static constexpr char kDigits[] = "0123456789abcdef";
      hex += kDigits[ch >> 4];
      hex += kDigits[ch & 15];
    }
    for (const char* sub : {"db", "q", "in"}) ASSERT_EQ(::mkdir((dir_ / sub).c_str(), 0755), 0);
    WriteFile(dir_ / "db/marker.ndb", "Test.Marker:0:*:" + hex + "\n");
    // The script gets "-n nice -n 15 clamscan -r ...". The first shift drops sudo's "-n", the next
    // four words are set aside, and "-d DB" goes in right after clamscan, ahead of the "--" that
    // ends its options.
    WriteRecorder(dir_ / "sudo", dir_ / "sudo.log",
                  "shift\na=$1 b=$2 c=$3 d=$4; shift 4\nexec \"$a\" \"$b\" \"$c\" \"$d\" -d '" +
                      dir_ / "db" + "' \"$@\"\n");
  }

  // Runs both passes of a fresh engine, as the service would for one file.
  Outcome Scan(const std::string& file) {
    return CommandEngine({.sudo = dir_ / "sudo", .quarantineDir = dir_ / "q"}).Scan(file);
  }

  TempDir dir_;
  const std::string marker_ = "VSMARKER-HARMLESS-0001";
};

TEST_F(RealScanner, MovesOnlyWhatASignatureMatched) {
  const std::string bad = dir_ / "in/bad -name.txt";
  const std::string good = dir_ / "in/good.txt";
  WriteFile(bad, "hello " + marker_ + " bye\n");
  WriteFile(good, "nothing to see\n");
  // clamscan adds ".UNOFFICIAL" to the names of signatures that do not come from the signed
  // databases.
  EXPECT_EQ(Scan(bad), (Outcome{Verdict::kInfected, 1, true, "", "Test.Marker.UNOFFICIAL",
                                dir_ / "q/bad -name.txt"}));
  EXPECT_NE(::access(bad.c_str(), F_OK), 0);
  EXPECT_EQ(::access((dir_ / "q/bad -name.txt").c_str(), F_OK), 0);
  EXPECT_EQ(ReadCalls(dir_ / "sudo.log").size(), 2u);  // one look, one move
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
  // The marker lies 30 MiB into a file of 110 MiB. The file does hold a matching signature, so
  // kIncomplete shows that the scanner gave up on the size and did not search the contents.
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

TEST_F(RealScanner, ALinkSwappedInIsNotFollowed) {
  const std::string target = dir_ / "bad.txt";
  WriteFile(target, marker_ + "\n");
  const std::string link = dir_ / "in/link.txt";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  // Scan is given the link directly, just as if it had replaced a file after the caller's check.
  // The verdict is not kInfected, so no moving pass follows.
  EXPECT_EQ(Scan(link).verdict, Verdict::kSkipped);
  EXPECT_EQ(::access(target.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace vs::daemon
