/*
 * Tests the worker in layers: Judge and ScanCommand as plain functions, then whole scans with
 * shell scripts in place of sudo and notify-send, and at the end a scan by the real clamscan. In
 * the fixture, Scanner() writes the script that plays the scanner, Scan() runs one file through a
 * new worker, and the test then compares printed_ and the scripts' logs. Scanner() has to come
 * before Scan(), which hands the current sudo_ to the worker.
 */
#include "daemon/scan_worker.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include "daemon/quarantine_record.h"
#include "daemon/sha256.h"
#include "daemon/test_util.h"
#include "gtest/gtest.h"

namespace vs::daemon {
namespace {

using process::ExitStatus;
using testing::ReadCalls;
using testing::TempDir;
using testing::WriteFile;
using testing::WriteRecorder;

// The summary is what tells an infection from a refusal by sudo, as both exit with 1. Cases of a
// scanner that never ran leave it out.
const std::string kSummary0 = "\n----------- SCAN SUMMARY -----------\nInfected files: 0\n";
const std::string kSummary1 = "\n----------- SCAN SUMMARY -----------\nInfected files: 1\n";

Result<ExitStatus> exited(int code) { return ExitStatus{.code = code}; }
Result<ExitStatus> killed() { return ExitStatus{.signaled = true, .signal = 9}; }

struct JudgeCase {
  const char* name;
  Result<ExitStatus> run;
  Report report;
  Outcome want;
};

TEST(Judge, TheExitStatusDecides) {
  const Report none;
  // The third value is the infected count, the fourth whether the file was moved. `none` keeps the
  // defaults, as for output without a summary.
  const Report clean{true, true, 0, false};
  const Report moved{true, true, 3, true};
  // Equal to `clean`, so only the exit status tells the two cases apart; with status 1 the count 0
  // becomes 1.
  const Report zeroButFound{true, true, 0, false};
  // A report of 0 infected files does not rescue a bad ending: "no_database" and "killed" both
  // carry `clean` and still have to fail.
  const std::vector<JudgeCase> cases = {
      {"clean", exited(0), clean, {Verdict::kClean, 0, false, ""}},
      {"clean_without_summary", exited(0), none, {Verdict::kClean, 0, false, ""}},
      {"infected_moved", exited(1), moved, {Verdict::kInfected, 3, true, ""}},
      {"infected_text_says_0", exited(1), zeroButFound, {Verdict::kInfected, 1, false, ""}},
      {"sudo_refused", exited(1), none, {Verdict::kFailed, 0, false, "exit status 1"}},
      {"no_database", exited(2), clean, {Verdict::kFailed, 0, false, "exit status 2"}},
      {"clamscan_missing", exited(127), none, {Verdict::kFailed, 0, false, "exit status 127"}},
      {"killed", killed(), clean, {Verdict::kFailed, 0, false, "signal: killed"}},
      {"did_not_start", Fail(ErrnoError(ENOENT, "start sudo")), none,
       {Verdict::kFailed, 0, false, "start sudo: No such file or directory"}},
  };
  for (const JudgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Judge(c.run, c.report), c.want);
  }
}

// The space in the path stays inside one element, with no quotes added. The quarantine folder
// appears twice, as the target of the move and as a folder that the recursive scan leaves out.
TEST(ScanCommand, IsSudoWithTheNineArguments) {
  EXPECT_EQ(ScanCommand("sudo", "/VirusScan/quarantine", "/h/Downloads/a b"),
            (std::vector<std::string>{"sudo", "nice", "-n", "15", "clamscan", "-r", "--bell",
                                      "--move=/VirusScan/quarantine",
                                      "--exclude-dir=/VirusScan/quarantine",
                                      "/h/Downloads/a b"}));
}

// One scan with stand-ins for sudo and notify-send: the test has to steer
// what the "scanner" prints and how it ends (without root rights or a
// signature database) and to see exactly what both commands receive.
class ScanTest : public ::testing::Test {
 protected:
  ScanTest() {
    // The clock stands at this value until a test moves it, so the rate limit on notices does not
    // depend on how fast the test runs.
    clock_.SetMillis(1'700'000'000'000);
    ::setenv("XDG_STATE_HOME", dir_.path().c_str(), 1);  // the quarantine record goes here
  }
  // The environment belongs to the whole process, so without this a later test would still be
  // pointed at this test's folder.
  ~ScanTest() override { ::unsetenv("XDG_STATE_HOME"); }

  // Makes a sudo stand-in that prints `output` and then runs `end`.
  void Scanner(const std::string& output, const std::string& end) {
    // The output goes through a file and cat, so quotes, newlines and raw bytes in it need no
    // shell quoting.
    WriteFile(dir_ / "output", output);
    // `end` runs last and so decides how the scan ends: "exit 1" sets the status, "kill -KILL $$"
    // makes the script die by a signal.
    sudo_ = WriteRecorder(dir_ / "sudo", dir_ / "sudo.log", "cat '" + dir_ / "output" + "'\n" + end);
  }

  // Calls the worker's Scan() directly, so the queue and the change book take no part and the
  // paths under /h need not exist.
  Outcome Scan(const std::string& file, const std::string& downloadDir = "/h/Downloads") {
    DesktopNotices notices({.rootDir = "/opt/vs", .command = notifySend_}, clock_);
    ScanWorker worker(book_, queue_, notices, downloadDir,
                      {.sudo = sudo_,
                       .quarantineDir = "/q",
                       .print = [this](std::string_view s) { printed_ += s; }});
    return worker.Scan(file);
  }

  // Returns the titles of the notices shown.
  std::vector<std::string> Titles() {
    std::vector<std::string> out;
    // The title is the fifth argument of the notify-send call. at() throws when a call has fewer,
    // so a changed argument list shows up here.
    for (const auto& call : ReadCalls(dir_ / "notify.log")) out.push_back(call.at(4));
    return out;
  }

  // Members are built in this order: dir_ has to come before the paths and scripts made from it,
  // and clock_ before book_, which is constructed from it.
  TempDir dir_;
  ManualClock clock_;
  ChangeBook book_{clock_};
  Handoff queue_;
  // No file is made under this name, so a scan without Scanner() cannot start its command.
  // Scanner() replaces the path with that of its script.
  std::string sudo_ = dir_ / "no-such-sudo";
  std::string notifySend_ = WriteRecorder(dir_ / "notify-send", dir_ / "notify.log");
  std::string printed_;
};

struct ScanCase {
  const char* name;
  std::string file;
  std::string output;
  std::string end;  // how the stand-in ends
  std::string wantPrinted;
  std::vector<std::string> wantTitles;
};

TEST_F(ScanTest, PrintsAndNotifiesByVerdict) {
  const std::string dl = "/h/Downloads/x.zip";
  const std::string doc = "/h/Documents/x.pdf";
  // Downloads get a start notice, while a document gets a notice only when it is infected. The
  // clock stands still within a case, so the pairs of titles also show that warnings and errors
  // are not held back by the limit that drops the safe notice.
  const std::vector<ScanCase> cases = {
      {"clean_download", dl, dl + ": OK\n" + kSummary0, "exit 0",
       ReportText(dl, 0), {"Started Scanning File"}},  // safe notice inside the 3000 ms
      {"infected_download", dl, dl + ": X FOUND\n" + dl + ": moved to '/q/x.zip'\n" + kSummary1,
       "exit 1", ReportText(dl, 1),
       {"Started Scanning File", "Warning: File Has Been Moved To Quarantine"}},
      {"infected_not_moved", dl, dl + ": X FOUND\n" + kSummary1, "exit 1", ReportText(dl, 1),
       {"Started Scanning File", "Warning: Infected File Could Not Be Quarantined"}},
      {"infected_document", doc, doc + ": X FOUND\n" + doc + ": moved to '/q/x.pdf'\n" + kSummary1,
       "exit 1", ReportText(doc, 1), {"Warning: File Has Been Moved To Quarantine"}},
      {"clean_document", doc, doc + ": OK\n" + kSummary0, "exit 0", ReportText(doc, 0), {}},
      {"sudo_refused", dl, "", "exit 1", "exit status 1\n",
       {"Started Scanning File", "Error: Failed To Scan File"}},
      {"no_database", dl, kSummary0, "exit 2", "exit status 2\n",
       {"Started Scanning File", "Error: Failed To Scan File"}},
      {"killed", dl, dl + ": OK\n" + kSummary0, "kill -KILL $$", "signal: killed\n",
       {"Started Scanning File", "Error: Failed To Scan File"}},
      {"failed_document", doc, "", "exit 2", "exit status 2\n", {}},
  };
  // Both logs are removed before each case, or the calls of earlier cases would be read again. A
  // case without notices then has no log at all, which has to read as an empty list.
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((dir_ / "notify.log").c_str());
    ::unlink((dir_ / "sudo.log").c_str());
    printed_.clear();
    clock_.AdvanceMillis(60'000);  // a fresh rate-limit window per case
    Scanner(c.output, c.end);
    (void)Scan(c.file);
    EXPECT_EQ(printed_, c.wantPrinted);
    EXPECT_EQ(Titles(), c.wantTitles);
    // Compares the whole log, so a second run of the scanner would fail the case as much as a
    // wrong argument.
    EXPECT_EQ(ReadCalls(dir_ / "sudo.log"),
              (std::vector<std::vector<std::string>>{
                  {"nice", "-n", "15", "clamscan", "-r", "--bell", "--move=/q",
                   "--exclude-dir=/q", c.file}}));
  }
}

TEST_F(ScanTest, AMissingSudoIsAFailureNamingIt) {
  const Outcome out = Scan("/h/Downloads/x.zip");
  EXPECT_EQ(out.verdict, Verdict::kFailed);
  // The text has to contain the path of the command that did not start; its remaining words are
  // left open.
  EXPECT_NE(out.failure.find(sudo_), std::string::npos) << out.failure;
  EXPECT_EQ(printed_, out.failure + "\n");
  EXPECT_EQ(Titles(), (std::vector<std::string>{"Started Scanning File",
                                                "Error: Failed To Scan File"}));
}

TEST_F(ScanTest, HostileNamesReachTheScannerAsOneArgument) {
  // Shell characters, a newline, a name that looks like an option, bytes that are not UTF-8, and a
  // name of 255 bytes, the usual Linux limit for one path component.
  const std::vector<std::string> names = {
      "/h/Downloads/a b \"c\" 'd' $(e) `f`;g|h&i", "/h/Downloads/line\nbreak",
      "/h/Downloads/-rf", "/h/Downloads/\xFF\xFE.bin",
      "/h/Downloads/" + std::string(255, 'n'),
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    ::unlink((dir_ / "sudo.log").c_str());
    Scanner(name + ": OK\n" + kSummary0, "exit 0");
    printed_.clear();
    EXPECT_EQ(Scan(name).verdict, Verdict::kClean);
    const auto calls = ReadCalls(dir_ / "sudo.log");
    // Has to stop the test on failure, because the next line reads calls[0].
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].back(), name);
    EXPECT_EQ(printed_, ReportText(name, 0));  // the report keeps the raw bytes
  }
}

// The real nice and clamscan with a one-signature database of a harmless
// marker. The stand-in sudo only adds "-d DB": the scan command has no -d, and
// the system's database folder must not be touched by a test.
TEST_F(ScanTest, RealScannerQuarantinesTheMarkerAndPassesACleanFile) {
  if (::access("/usr/bin/clamscan", X_OK) != 0) GTEST_SKIP() << "clamscan is not installed";
  const std::string marker = "VSMARKER-HARMLESS-0001";
  std::string hex;
  // Spells the marker in hex for the signature: 'V' is 0x56, so 0x56 >> 4 gives "5" and 0x56 & 15
  // gives "6". The unsigned type keeps the index from going negative for bytes above 127.
  for (unsigned char ch : marker) {
    static constexpr char kDigits[] = "0123456789abcdef";
    hex += kDigits[ch >> 4];
    hex += kDigits[ch & 15];
  }
  ASSERT_EQ(::mkdir((dir_ / "db").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir_ / "q").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir_ / "Downloads").c_str(), 0755), 0);
  // Target type 0 and offset * let the signature match in any type of file and at any place.
  // ClamAV appends ".UNOFFICIAL" to names from databases that are not its own, hence the longer
  // name expected below.
  WriteFile(dir_ / "db/marker.ndb", "Test.Marker:0:*:" + hex + "\n");
  // The first four arguments are nice, -n, 15 and clamscan, so -d lands right after clamscan. "$@"
  // passes on the rest with the space in "bad file.txt" intact, and exec makes the scanner's exit
  // status the script's own.
  sudo_ = WriteRecorder(dir_ / "sudo", dir_ / "sudo.log",
                        "a=$1 b=$2 c=$3 d=$4; shift 4\nexec \"$a\" \"$b\" \"$c\" \"$d\" -d '" +
                            dir_ / "db" + "' \"$@\"\n");
  const std::string bad = dir_ / "Downloads/bad file.txt";
  const std::string good = dir_ / "Downloads/good.txt";
  WriteFile(bad, "hello " + marker + " bye\n");
  WriteFile(good, "nothing to see\n");

  DesktopNotices notices({.rootDir = "/opt/vs", .command = notifySend_}, clock_);
  // Built here and not through the fixture's Scan(), which fixes the quarantine to "/q"; the real
  // scanner needs a folder that exists.
  ScanWorker worker(book_, queue_, notices, dir_ / "Downloads",
                    {.sudo = sudo_,
                     .quarantineDir = dir_ / "q",
                     .print = [this](std::string_view s) { printed_ += s; }});
  EXPECT_EQ(worker.Scan(bad), (Outcome{Verdict::kInfected, 1, true, "", "Test.Marker.UNOFFICIAL",
                                       dir_ / "q/bad file.txt"}));
  EXPECT_NE(::access(bad.c_str(), F_OK), 0);
  EXPECT_EQ(::access((dir_ / "q/bad file.txt").c_str(), F_OK), 0);
  EXPECT_EQ(printed_, ReportText(bad, 1));
  // The quarantine record, from the real scanner's lines and the content before the move.
  const Result<QuarantineEntry> recorded = ParseRecordLine(testing::ReadFile(dir_ / "virusscan/quarantine.log"));
  // The log lies below dir_ because the fixture points XDG_STATE_HOME there. The lines after this
  // one need a parsed entry.
  ASSERT_TRUE(recorded.has_value()) << recorded.error().message();
  EXPECT_EQ(recorded->signature, "Test.Marker.UNOFFICIAL");
  EXPECT_EQ(recorded->quarantineName, dir_ / "q/bad file.txt");
  EXPECT_EQ(recorded->sha256, Sha256Hex("hello " + marker + " bye\n"));
  // printed_ grows with every scan, so the first report has to go before the second is compared.
  printed_.clear();
  // The values left out stand for an empty signature and quarantine name, so this also checks that
  // nothing of the infected scan carries over in the same worker.
  EXPECT_EQ(worker.Scan(good), (Outcome{Verdict::kClean, 0, false, ""}));
  EXPECT_EQ(printed_, ReportText(good, 0));
  EXPECT_EQ(::access(good.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace vs::daemon
