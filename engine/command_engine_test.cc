/*
 * Checks the clamscan engine at two levels. The first tests pass hand-made runs and strings to
 * JudgeScan, OneLine and ScanCommand, so no process is started. The rest go through CommandEngine
 * in a temporary folder that holds the database, the input files and the scripts for the scanner,
 * sudo and the gate. Options() writes the scanner script and points the engine at it, so a test
 * that needs a misbehaving scanner overwrites that script after calling Options().
 */
#include "engine/test_file.h"
#include "engine/command_engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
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

// Builds a run that exited by itself: not signalled and not timed out. Rows that need a signal, a
// time-out or a failed start spell out the whole ScanRun instead.
ScanRun ran(int code, std::string out, std::string err = "") {
  return {ExitStatus{.code = code}, std::move(out), std::move(err), false};
}

// The outputs in the table must name this same path, since FoundNames takes names only from lines
// about it.
constexpr char kFile[] = "/h/x";

// The failure and the signature are compared whole, the detail only by its start. An empty detail
// therefore accepts any text, while an empty signature demands that none was reported.
struct CheckCase {
  const char* name;
  ScanRun run;
  Verdict want;
  std::string failure;  // for kFailed
  std::string detail;   // the detail's start
  std::string signature = {};
};

TEST(JudgeScan, TheExitStatusDecidesAndTheTextExplains) {
  const std::string limit = "Heuristics.Limits.Exceeded.";
  // The line end before "Scanned files:" is part of what scannedFiles searches for after the
  // header. The count it reads here is 0, which turns exit status 0 into a failure; without a
  // summary it returns -1 and the file stays clean.
  const std::string none = "\n----------- SCAN SUMMARY -----------\nScanned files: 0\nInfected files: 0\n";
  // JudgeScan looks at the time-out first, then at exit status 0, then at exit status 1 with a
  // summary; whatever is left is a failure. That is why "killed" and "timed_out" share one failure
  // text and differ in the detail.
  const std::vector<CheckCase> cases = {
      {"clean", ran(0, "/h/x: OK\n" + kSummary0), Verdict::kClean, "", ""},
      {"clean_without_summary", ran(0, ""), Verdict::kClean, "", ""},
      // A link or an excluded file: clamscan says OK, having scanned nothing.
      {"nothing_scanned", ran(0, none), Verdict::kFailed, "exit status 0", "the scanner scanned no file"},
      {"found", ran(1, "/h/x: Win.Test FOUND\n" + kSummary1), Verdict::kInfected, "", "", "Win.Test"},
      {"found_text_says_0", ran(1, "/h/x: Win.Test FOUND\n" + kSummary0), Verdict::kInfected, "", "", "Win.Test"},
      {"file_size", ran(1, "/h/x: " + limit + "MaxFileSize FOUND\n" + kSummary1), Verdict::kIncomplete, "",
       "it is larger than the scanner's file size limit (Heuristics.Limits.Exceeded.MaxFileSize)"},
      {"scan_size", ran(1, "/h/x: " + limit + "MaxScanSize FOUND\n" + kSummary1), Verdict::kIncomplete, "",
       "it unpacks to more data"},
      {"unknown_limit", ran(1, "/h/x: " + limit + "MaxSomething FOUND\n" + kSummary1), Verdict::kIncomplete,
       "", "the scanner stopped at one of its limits"},
      {"limit_and_signature", ran(1, "/h/x: " + limit + "MaxFiles FOUND\n/h/x: Win.Test FOUND\n" + kSummary1),
       Verdict::kInfected, "", "", "Win.Test"},
      // Only lines about the scanned path name what was found.
      {"other_path", ran(1, "/h/y: Win.Test FOUND\n" + kSummary1), Verdict::kInfected, "", "", ""},
      {"no_database", ran(2, kSummary0, "LibClamAV Error: cli_loaddbdir: No supported database\nERROR: Can't open\n"),
       Verdict::kFailed, "exit status 2", "LibClamAV Error: cli_loaddbdir: No supported database / ERROR"},
      {"temporary_file_not_written", ran(2, kSummary0, "LibClamAV Error: cli_gentempfd_with_prefix: Can't create temporary file\n"),
       Verdict::kFailed, "exit status 2", "LibClamAV Error: cli_gentempfd_with_prefix"},
      {"clamscan_missing", ran(127, "", "nice: '/usr/bin/clamscan': No such file or directory\n"), Verdict::kFailed,
       "exit status 127", "nice: '/usr/bin/clamscan': No such file or directory"},
      {"killed", {ExitStatus{.signaled = true, .signal = 9}, kSummary0, "", false}, Verdict::kFailed,
       "signal: killed", ""},
      {"timed_out", {ExitStatus{.signaled = true, .signal = 9}, "", "", true}, Verdict::kFailed, "signal: killed",
       "the scanner did not finish within its time limit"},
      {"did_not_start", {Fail(ErrnoError(ENOENT, "start nice")), "", "", false}, Verdict::kFailed,
       "start nice: No such file or directory", ""},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = JudgeScan(c.run, kFile);
    EXPECT_EQ(out.verdict, c.want);
    EXPECT_EQ(out.failure, c.failure);
    EXPECT_TRUE(out.detail.starts_with(c.detail)) << out.detail;
    EXPECT_EQ(out.signature, c.signature);
    // JudgeScan only reads the scanner's result; a move happens later, in
    // CommandEngine::Quarantine.
    EXPECT_FALSE(out.moved);
    // The count is raised to at least 1, so a summary that counts 0 beside exit status 1 still
    // gives one infected file.
    if (c.want == Verdict::kInfected) { EXPECT_GE(out.infected, 1); }
  }
}

TEST(OneLine, DropsControlsJoinsLinesAndBounds) {
  // The first line end becomes " / ", the second adds nothing because the text already ends with
  // that separator, and the one left at the end is cut off after the loop.
  EXPECT_EQ(OneLine("\a\aWARNING: a\n\nERROR: b\n"), "WARNING: a / ERROR: b");
  // Only the escape byte and the carriage return are control bytes; the "[31m" after the escape is
  // printable and stays.
  EXPECT_EQ(OneLine("x\x1b[31m\r\n"), "x[31m");
  // The loop stops at 300 bytes and adds "...", which gives 303 here. A separator added at 299
  // bytes would make it 305, still within the bound below.
  const std::string longText = OneLine(std::string(5000, 'e'));
  EXPECT_LE(longText.size(), 310u);
  EXPECT_TRUE(longText.ends_with("..."));
}

TEST(ScanCommand, SetsEveryLimitAndThePrivateFolderAndEndsWithThePath) {
  // The spaces and the option-like words must stay inside one argument, the last one.
  const std::string odd = "/h/Downloads/a --log=/etc/x -- /";
  const CommandEngineOptions options{.tempDir = "/home/u/.local/state/virusscan/tmp"};
  EXPECT_EQ(ScanCommand(options, odd),
            (std::vector<std::string>{"/usr/bin/nice", "-n", "15", "/usr/bin/clamscan", "-r", "--bell",
                                      "--exclude-dir=/VirusScan/quarantine", "--alert-exceeds-max=yes",
                                      "--max-filesize=100M", "--max-scansize=400M", "--max-files=10000",
                                      "--max-recursion=17", "--max-dir-recursion=15", "--max-scantime=120000",
                                      "--tempdir=/home/u/.local/state/virusscan/tmp", odd}));
  // Two minutes to load the database, 120 seconds of scanning and a margin of 30 seconds: 270000
  // ms.
  EXPECT_EQ(ScanTimeLimit(options), std::chrono::milliseconds(120000 + 120000 + 30000));
}

// The engine against the real nice and clamscan with a one-signature
// database of a harmless marker; stand-ins for sudo and the gate.
class RealScanner : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/clamscan", X_OK) != 0) GTEST_SKIP() << "clamscan is not installed";
    // The "tmp" folder is left out on purpose: CommandEngine::Scan makes it before each run.
    for (const char* sub : {"db", "q", "in"}) ASSERT_EQ(::mkdir((dir_ / sub).c_str(), 0755), 0);
    test_support::WriteMarkerDatabase(dir_ / "db", marker_);
    test_support::WriteGateStandIns(dir_.path(), dir_ / "q");
  }

  // Each call writes the scanner script anew, with `beforeScanner` as shell lines that run ahead
  // of clamscan in the same process.
  CommandEngineOptions Options(const std::string& beforeScanner = "") {
    return {.clamscan = test_support::WriteScannerStandIn(dir_.path(), dir_ / "db", beforeScanner),
            .sudo = dir_ / "sudo",
            .gate = dir_ / "gate",
            .tempDir = dir_ / "tmp"};
  }
  Outcome Scan(const std::string& file) {
    CommandEngine engine(Options());
    return ScanPath(engine, file);
  }

  // Writes a zip archive holding `member` with `content` at `path`.
  void WriteZip(const std::string& path, const std::string& member, const std::string& content) {
    WriteFile(dir_ / "member", content);
    // The paths are passed as arguments and not pasted into the script, so they need no quoting.
    const std::string script =
        "import sys, zipfile\n"
        "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z: z.write(sys.argv[2], sys.argv[3])";
    const auto made = process::Run({"/usr/bin/python3", "-c", script, path, dir_ / "member", member});
    ASSERT_TRUE(made && made->success()) << "python3 could not write the zip";
  }

  TempDir dir_;
  // The database's one signature matches this text, so a file is found exactly when the scanner
  // reads the marker in it.
  const std::string marker_ = "VSMARKER-HARMLESS-0001";
};

TEST_F(RealScanner, MovesOnlyWhatASignatureMatchedWithoutASecondScan) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service runs only a gate of root's: needs root to make one";
  const std::string bad = dir_ / "in/bad -name.txt";
  const std::string good = dir_ / "in/good.txt";
  WriteFile(bad, "hello " + marker_ + " bye\n");
  WriteFile(good, "nothing to see\n");
  // ClamAV itself adds ".UNOFFICIAL" to the name of a signature from a database it did not
  // publish.
  EXPECT_EQ(Scan(bad), (Outcome{Verdict::kInfected, 1, true, "", "Test.Marker.UNOFFICIAL",
                                dir_ / "q/bad -name.txt"}));
  EXPECT_NE(::access(bad.c_str(), F_OK), 0);
  EXPECT_EQ(::access((dir_ / "q/bad -name.txt").c_str(), F_OK), 0);
  const auto calls = ReadCalls(dir_ / "sudo.log");
  ASSERT_EQ(calls.size(), 1u);  // only the move goes through sudo
  EXPECT_EQ(calls[0].at(2), "move");
  EXPECT_EQ(Scan(good), (Outcome{Verdict::kClean, 0, false, ""}));
  EXPECT_EQ(::access(good.c_str(), F_OK), 0);
  // Still one call: a clean verdict returns from Scan before Quarantine is reached.
  EXPECT_EQ(ReadCalls(dir_ / "sudo.log").size(), 1u);
}

// A file past the size limit given in the command is skipped by clamscan
// with exit status 0 and "OK" unless the limit alert is on. A sparse file
// costs no disk space.
TEST_F(RealScanner, AFilePastTheSizeLimitIsIncompleteAndStaysInPlace) {
  const std::string big = dir_ / "in/big.bin";
  const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // The marker lies 30 MiB into a file then extended to 110 MiB, past the default limit of 100M.
  // There is something to match, yet the verdict must be incomplete.
  ASSERT_EQ(::pwrite(fd, marker_.data(), marker_.size(), 30 << 20), static_cast<ssize_t>(marker_.size()));
  ASSERT_EQ(::ftruncate(fd, 110 << 20), 0);
  ::close(fd);
  const Outcome out = Scan(big);
  EXPECT_EQ(out.verdict, Verdict::kIncomplete);
  EXPECT_EQ(out.detail,
            "it is larger than the scanner's file size limit (Heuristics.Limits.Exceeded.MaxFileSize)");
  EXPECT_EQ(::access(big.c_str(), F_OK), 0);
  EXPECT_TRUE(ReadCalls(dir_ / "sudo.log").empty() || ReadCalls(dir_ / "sudo.log")[0].empty());
}

// The scanner cannot write its temporary files (its folder full, or a file
// size limit of 0 with SIGXFSZ ignored, which a caller could pass on): a
// plain file needs none and is still found; an archive, which is unpacked
// there, fails. Neither is ever clean.
TEST_F(RealScanner, AScannerThatCannotWriteItsTemporaryFilesNeverCallsAFileClean) {
  const std::string plain = dir_ / "in/plain.txt";
  const std::string archive = dir_ / "in/archive.zip";
  WriteFile(plain, "hello " + marker_ + " bye\n");
  // The member unpacks to about 300 kB, more than either file size limit below and more than the
  // 64k file system can hold.
  WriteZip(archive, "inner.txt", std::string(300000, 'a') + marker_ + "\n");
  // Without a gate of root's the found file stays: the verdict is what counts.
  struct Case {
    const char* name;
    std::string before;  // shell lines run in the scanner's process first
  };
  // With XFSZ ignored, a write past the limit fails with an error instead of killing the process,
  // and an ignored signal stays ignored across exec.
  const Case cases[] = {
      {"no_file_size", "trap '' XFSZ; ulimit -f 0"},
      {"small_file_size", "trap '' XFSZ; ulimit -f 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandEngineOptions options = Options(c.before);
    options.gate = dir_ / "no-gate";  // nothing moves, so the same files serve every row
    CommandEngine engine(options);
    const Outcome found = ScanPath(engine, plain);
    // Quarantine sets the infected verdict before it tries the move, so a missing gate does not
    // change it.
    EXPECT_EQ(found.verdict, Verdict::kInfected) << found.failure << ": " << found.detail;
    const Outcome packed = ScanPath(engine, archive);
    EXPECT_NE(packed.verdict, Verdict::kClean) << packed.failure << ": " << packed.detail;
    EXPECT_NE(packed.verdict, Verdict::kIncomplete) << packed.detail;
  }
  // A full private folder: a tiny file system of its own, filled up.
  if (::geteuid() != 0) GTEST_SKIP() << "a full folder needs a tmpfs of its own: needs root";
  ASSERT_EQ(::mkdir((dir_ / "full").c_str(), 0700), 0);
  // The filler asks for 64 blocks of 4k, 256k in all, so dd is expected to run out of space and
  // its result is ignored.
  const auto mounted = process::Run({"/usr/bin/mount", "-t", "tmpfs", "-o", "size=64k,mode=0700", "tmpfs", dir_ / "full"});
  if (!mounted || !mounted->success()) GTEST_SKIP() << "cannot mount a tmpfs here";
  (void)process::Run({"/usr/bin/dd", "if=/dev/zero", "of=" + dir_ / "full/filler", "bs=4k", "count=64"});
  CommandEngineOptions options = Options();
  options.gate = dir_ / "no-gate";
  options.tempDir = dir_ / "full";
  CommandEngine engine(options);
  const Outcome found = ScanPath(engine, plain);
  EXPECT_EQ(found.verdict, Verdict::kInfected) << found.failure << ": " << found.detail;
  // This scan must end before the unmount, or the scanner would write to the ordinary folder
  // underneath, which is not full.
  const Outcome packed = ScanPath(engine, archive);
  (void)process::Run({"/usr/bin/umount", dir_ / "full"});
  EXPECT_NE(packed.verdict, Verdict::kClean) << packed.failure << ": " << packed.detail;
}

TEST_F(RealScanner, AHungScannerIsKilledAtItsTimeLimit) {
  CommandEngineOptions options = Options();
  // With exec, sleep takes over the shell's process, so the kill hits it directly and no child is
  // left holding the output open.
  test_support::WriteFile(dir_ / "clamscan", "#!/bin/sh\nexec sleep 600\n", 0755);
  // The three parts add up to 0 + 200 + 300 = 500 ms, far below the 600 seconds of sleep.
  options.databaseLoad = std::chrono::milliseconds(0);
  options.limits.maxScanTime = std::chrono::milliseconds(200);
  options.margin = std::chrono::milliseconds(300);
  WriteFile(dir_ / "in/f.txt", "x\n");
  CommandEngine engine(options);
  const Outcome out = ScanPath(engine, dir_ / "in/f.txt");
  EXPECT_EQ(out.verdict, Verdict::kFailed);
  EXPECT_EQ(out.detail, "the scanner did not finish within its time limit");
}

TEST_F(RealScanner, AFileReplacedDuringTheScanIsNotJudged) {
  CommandEngineOptions options = Options();
  // The path is the command's last argument, which the script's loop leaves in `last`. Its exit
  // status 0 without a summary is judged clean at first. The rename leaves the held file's size
  // and modification time alone, so it is the comparison of device and inode that exposes the
  // swap.
  const std::string file = dir_ / "in/f.txt";
  // The "scanner" swaps the name for another file, then reports clean.
  test_support::WriteFile(dir_ / "clamscan",
                          "#!/bin/sh\nfor last; do :; done\necho other > \"$last.new\"; mv \"$last.new\" \"$last\"\n"
                          "echo \"$last: OK\"\n",
                          0755);
  WriteFile(file, "x\n");
  CommandEngine engine(options);
  const Outcome out = ScanPath(engine, file);
  EXPECT_EQ(out.verdict, Verdict::kFailed);
  EXPECT_NE(out.detail.find("replaced during the scan"), std::string::npos) << out.detail;
}

}  // namespace
}  // namespace vs::engine
