#include "scan/scan_worker.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "gtest/gtest.h"
#include "output/notice.h"
#include "output/report.h"
#include "settle/change_book.h"
#include "settle/handoff.h"
#include "scan/owed_files.h"
#include "scan/test_engine.h"
#include "quarantine/quarantine_record.h"
#include "quarantine/sha256.h"
#include "test_support/test_util.h"

namespace vs::scan {
namespace {

using test_support::kSummary0;
using test_support::kSummary1;
using test_support::ReadCalls;
using test_support::ReadFile;
using vs::TempDir;
using test_support::WriteFile;
using test_support::WriteRecorder;

// Returns the scanner's arguments for `file`, as the stand-in for nice sees them.
std::vector<std::string> checkArgs(const std::string& file) {
  std::vector<std::string> argv = engine::ScanCommand(
      {.nice = "nice", .tempDir = "/tmp/vs-test-scantmp-" + std::to_string(::getuid())}, file);
  argv.erase(argv.begin());
  return argv;
}

// Returns the gate's arguments for a move of `file`, as the sudo stand-in sees them.
std::vector<std::string> moveArgs(const std::string& file) { return {"-n", "/usr/bin/true", "move", file}; }

// Shell lines that print the file `output` with each line's "stdin:" turned
// into the scanned path (the stand-in's last argument), as clamscan names it.
std::string printAsScanner(const std::string& output) {
  return "for last; do :; done\nf=\"$last\" awk '{ if (substr($0, 1, 6) == \"stdin:\") "
         "print ENVIRON[\"f\"] \":\" substr($0, 7); else print }' '" + output + "'\n";
}

// Scans with stand-ins for sudo and notify-send: the test has to steer what
// the "scanner" prints and how it ends (without root rights or a signature
// database) and to see exactly what both commands receive. The scanned files
// are real: a failure of a file that is gone counts as skipped.
class ScanTest : public ::testing::Test {
 protected:
  ScanTest() {
    clock_.SetMillis(1'700'000'000'000);
    ::mkdir(downloads_.c_str(), 0755);
    ::mkdir((dir_ / "Documents").c_str(), 0755);
    ::setenv("XDG_STATE_HOME", dir_.path().c_str(), 1);  // the quarantine record goes here
  }
  ~ScanTest() override { ::unsetenv("XDG_STATE_HOME"); }

  // Makes a stand-in for the scanner and sudo that, for a scan, prints
  // `output` ("stdin:" standing for the file) and then runs `end`, and for
  // the gate's move runs `move`.
  void Scanner(const std::string& output, const std::string& end, const std::string& move = "exit 0") {
    WriteFile(dir_ / "output", output);
    sudo_ = WriteRecorder(dir_ / "sudo", dir_ / "sudo.log",
                          "if [ \"$3\" = move ]; then\n" + move + "\nexit\nfi\n" + printAsScanner(dir_ / "output") + end);
  }

  ScanWorkerOptions Options() {
    return {.engine = CommandEngineFor(sudo_, "/gate"),
            .print = [this](std::string_view s) { printed_ += s; },
            .roots = {downloads_, dir_ / "Documents"}};
  }

  engine::Outcome Scan(const std::string& file) {
    output::DesktopNotices notices({.rootDir = "/opt/vs", .command = notifySend_}, clock_);
    ScanWorker worker(book_, queue_, notices, downloads_, Options());
    return worker.Scan(file);
  }

  // Returns the titles of the notices shown.
  std::vector<std::string> Titles() {
    std::vector<std::string> out;
    for (const auto& call : ReadCalls(dir_ / "notify.log")) out.push_back(call.at(4));
    return out;
  }

  TempDir dir_;
  std::string downloads_ = dir_ / "Downloads";
  ManualClock clock_;
  settle::ChangeBook book_{clock_};
  settle::Handoff queue_;
  std::string sudo_ = dir_ / "no-such-sudo";
  std::string notifySend_ = WriteRecorder(dir_ / "notify-send", dir_ / "notify.log");
  std::string printed_;
};

// The paths a worker put back for a retry, from the retry timer's thread.
class Requeued {
 public:
  std::function<void(const std::string&)> Hook() {
    return [this](const std::string& path) {
      std::lock_guard lock(mu_);
      paths_.push_back(path);
    };
  }
  std::vector<std::string> Paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> paths_;  // guarded by mu_
};

struct ScanCase {
  const char* name;
  std::string file;
  std::string output;
  std::string end;  // how the stand-in ends
  std::string move;  // what the moving pass does
  std::string wantPrinted;
  std::vector<std::string> wantTitles;
  bool moves;  // a second, moving pass runs
};

TEST_F(ScanTest, PrintsAndNotifiesByVerdict) {
  const std::string dl = downloads_ + "/x.zip";
  const std::string doc = dir_ / "Documents/x.pdf";
  const std::string limit = "Heuristics.Limits.Exceeded.MaxScanSize";
  const std::string why = "it unpacks to more data than the scanner's scan size limit (" + limit + ")";
  const std::string moved = "echo \"moved to '/q/x'\"";
  const std::string notMoved = "echo 'virusscan-gate: it has other hard links' >&2; exit 69";
  const std::vector<ScanCase> cases = {
      {"clean_download", dl, "stdin: OK\n" + kSummary0, "exit 0", "",
       output::ReportText(dl, 0), {"Started Scanning File"}, false},  // safe notice inside the 3000 ms
      {"infected_download", dl, "stdin: X FOUND\n" + kSummary1, "exit 1", moved, output::ReportText(dl, 1),
       {"Started Scanning File", "Warning: File Has Been Moved To Quarantine"}, true},
      {"infected_not_moved", dl, "stdin: X FOUND\n" + kSummary1, "exit 1", notMoved, output::ReportText(dl, 1),
       {"Started Scanning File", "Warning: Infected File Could Not Be Quarantined"}, true},
      {"infected_document", doc, "stdin: X FOUND\n" + kSummary1, "exit 1", moved, output::ReportText(doc, 1),
       {"Warning: File Has Been Moved To Quarantine"}, true},
      {"clean_document", doc, "stdin: OK\n" + kSummary0, "exit 0", "", output::ReportText(doc, 0), {}, false},
      {"incomplete_download", dl, "stdin: " + limit + " FOUND\n" + kSummary1, "exit 1", "",
       output::IncompleteText(dl, why), {"Started Scanning File", "Warning: File Not Scanned Completely"},
       false},
      {"incomplete_document", doc, "stdin: " + limit + " FOUND\n" + kSummary1, "exit 1", "",
       output::IncompleteText(doc, why), {}, false},
      {"error_without_summary", dl, "", "echo 'ERROR: Can'\\''t access file' >&2; exit 1", "",
       "exit status 1 for " + dl + ": ERROR: Can't access file\n",
       {"Started Scanning File", "Error: Failed To Scan File"}, false},
      {"no_database", dl, kSummary0, "echo 'ERROR: no database' >&2; exit 2", "",
       "exit status 2 for " + dl + ": ERROR: no database\n",
       {"Started Scanning File", "Error: Failed To Scan File"}, false},
      {"killed", dl, "stdin: OK\n" + kSummary0, "kill -KILL $$", "", "signal: killed for " + dl + "\n",
       {"Started Scanning File", "Error: Failed To Scan File"}, false},
      {"failed_document", doc, "", "exit 2", "", "exit status 2 for " + doc + "\n", {}, false},
      // Deleted while the scanner ran: it fails, but nothing is left to report.
      {"deleted_during_scan", dl, "", "rm -f '" + dl + "'; exit 2", "", "", {"Started Scanning File"},
       false},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((dir_ / "notify.log").c_str());
    ::unlink((dir_ / "sudo.log").c_str());
    WriteFile(c.file, "content\n");
    printed_.clear();
    clock_.AdvanceMillis(60'000);  // a fresh rate-limit window per case
    Scanner(c.output, c.end, c.move.empty() ? "exit 0" : c.move);
    (void)Scan(c.file);
    EXPECT_EQ(printed_, c.wantPrinted);
    EXPECT_EQ(Titles(), c.wantTitles);
    std::vector<std::vector<std::string>> calls = {checkArgs(c.file)};
    if (c.moves) calls.push_back(moveArgs(c.file));
    EXPECT_EQ(ReadCalls(dir_ / "sudo.log"), calls);
  }
}

TEST_F(ScanTest, AMissingSudoIsAFailureNamingIt) {
  const std::string file = downloads_ + "/x.zip";
  WriteFile(file, "content\n");
  const engine::Outcome out = Scan(file);
  EXPECT_EQ(out.verdict, engine::Verdict::kFailed);
  EXPECT_NE(out.failure.find(sudo_), std::string::npos) << out.failure;
  EXPECT_EQ(printed_, out.failure + " for " + file + "\n");
  EXPECT_EQ(Titles(), (std::vector<std::string>{"Started Scanning File",
                                                "Error: Failed To Scan File"}));
}

TEST_F(ScanTest, AFailedFileIsRetriedWithGrowingDelaysThenGivenUp) {
  using namespace std::chrono_literals;
  const std::string file = downloads_ + "/x.zip";
  WriteFile(file, "content\n");
  Scanner("", "exit 2");
  Requeued requeued;
  ScanWorkerOptions options = Options();
  options.retryDelays = {1ms, 2ms};
  options.owedRetry = 0ms;  // give files up after the quick retries
  options.requeue = requeued.Hook();
  output::DesktopNotices notices({.rootDir = "/opt/vs", .command = notifySend_}, clock_);
  ScanWorker worker(book_, queue_, notices, downloads_, options);
  const auto requeues = [&] { return requeued.Paths().size(); };
  const std::string line = "exit status 2 for " + file;
  (void)worker.Scan(file);
  EXPECT_EQ(printed_, line + "; retry 1 of 2 in 0 s\n");
  ASSERT_TRUE(WaitUntil([&] { return requeues() == 1; }));
  (void)worker.Scan(file);
  ASSERT_TRUE(WaitUntil([&] { return requeues() == 2; }));
  printed_.clear();
  (void)worker.Scan(file);
  EXPECT_EQ(printed_, line + "; given up after 2 retries\n");
  // Given up, the count starts again with the file's next failure.
  printed_.clear();
  (void)worker.Scan(file);
  EXPECT_EQ(printed_, line + "; retry 1 of 2 in 0 s\n");
  ASSERT_TRUE(WaitUntil([&] { return requeues() == 3; }));
  EXPECT_EQ(requeued.Paths(), std::vector<std::string>(3, file));
}

// Past the quick retries a file stays owed: kept in the state folder, tried
// again at the slow pace, told once; a verdict (or its going) settles it.
TEST_F(ScanTest, AFileWithoutAVerdictStaysOwedUntilItGetsOne) {
  using namespace std::chrono_literals;
  const std::string file = dir_ / "Documents/a\nb.odt";  // one line per path in the list
  const std::string other = dir_ / "Documents/other.odt";
  WriteFile(file, "content\n");
  WriteFile(other, "content\n");
  Scanner("", "echo 'nice: clamscan: No such file or directory' >&2; exit 127");
  Requeued requeued;
  std::vector<std::string> warned;
  ScanWorkerOptions options = Options();
  options.retryDelays = {1ms};
  options.owedRetry = 2ms;
  options.stateDir = dir_ / "state";
  options.warn = [&](std::string_view text) { warned.emplace_back(text); };
  options.requeue = requeued.Hook();
  output::DesktopNotices notices({.rootDir = "/opt/vs", .command = notifySend_}, clock_);
  ScanWorker worker(book_, queue_, notices, downloads_, options);
  const auto requeues = [&] { return requeued.Paths().size(); };
  (void)worker.Scan(file);
  ASSERT_TRUE(WaitUntil([&] { return requeues() == 1; }));
  printed_.clear();
  (void)worker.Scan(file);
  EXPECT_NE(printed_.find("; still no verdict after 1 retries: owed, tried again in 0 s and at every start"),
            std::string::npos) << printed_;
  ASSERT_TRUE(WaitUntil([&] { return requeues() == 2; }));  // the slow retry comes, and again after
  (void)worker.Scan(file);
  (void)worker.Scan(other);
  (void)worker.Scan(other);
  EXPECT_EQ(LoadOwed(dir_ / "state")->paths, (std::set<std::string>{file, other}));
  ASSERT_EQ(warned.size(), 1u);  // once, with the count then and the last failure
  // The message alone: the dated line adds only the date and time.
  EXPECT_TRUE(warned[0].starts_with("1 file has no verdict after every retry")) << warned[0];
  EXPECT_NE(warned[0].find("No such file or directory"), std::string::npos) << warned[0];
  EXPECT_EQ(Titles().back(), "Warning: Some Files Are Not Scanned Yet");

  // A worker of the next start knows what was owed; a verdict settles it.
  Scanner(kSummary0, "exit 0");
  options.engine = CommandEngineFor(sudo_, "/gate");
  ScanWorker next(book_, queue_, notices, downloads_, options);
  EXPECT_EQ(next.OwedAtStart(), (std::vector<std::string>{file, other}));
  EXPECT_EQ(next.Scan(file).verdict, engine::Verdict::kClean);
  EXPECT_EQ(LoadOwed(dir_ / "state")->paths, std::set<std::string>{other});
}

// An engine that fails every file for one cause that is no file's (no
// signature database) would cost a line a file: a first start before the
// signatures arrive, with many files changed. One mark stands for them
// instead; the next start catches up every file changed since, and the mark
// goes once they all have a verdict.
TEST_F(ScanTest, FailuresOfTheEngineItselfAreOwedAsOneMark) {
  using namespace std::chrono_literals;
  class NoDatabase final : public engine::ScanEngine {
   public:
    engine::Outcome Scan(const engine::FileToScan&) override {
      engine::Outcome o;
      o.failure = "exit status 2";
      o.detail = "No supported database files found";
      o.engineWide = !works;
      o.verdict = works ? engine::Verdict::kClean : engine::Verdict::kFailed;
      return o;
    }
    bool works = false;
  };
  auto engine = std::make_shared<NoDatabase>();
  std::vector<std::string> files;
  for (int i = 0; i < 2000; ++i) {
    files.push_back(dir_ / ("Documents/doc-" + std::to_string(i) + ".odt"));
    WriteFile(files.back(), "content\n");
  }
  ScanWorkerOptions options = Options();
  options.engine = engine;
  options.retryDelays = {};  // owed at the first failure
  options.owedRetry = 24h;
  options.requeue = [](const std::string&) {};
  options.stateDir = dir_ / "state";
  options.warn = [](std::string_view) {};
  output::DesktopNotices notices({.rootDir = "/opt/vs", .command = "true"}, clock_);
  {
    ScanWorker worker(book_, queue_, notices, downloads_, options);
    for (const std::string& file : files) (void)worker.Scan(file);
  }
  const Result<OwedState> owed = LoadOwed(dir_ / "state");
  ASSERT_TRUE(owed) << owed.error().message();
  EXPECT_TRUE(owed->paths.empty());
  ASSERT_TRUE(owed->since.has_value());
  EXPECT_LT(ReadFile(dir_ / "state/owed").size(), 64u);  // one line, not 2,000

  engine->works = true;
  ScanWorker next(book_, queue_, notices, downloads_, options);
  std::vector<std::string> again = next.OwedAtStart();
  std::sort(again.begin(), again.end());
  std::vector<std::string> want = files;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(again, want);
  for (std::size_t i = 0; i + 1 < files.size(); ++i) (void)next.Scan(files[i]);
  EXPECT_TRUE(LoadOwed(dir_ / "state")->since.has_value());  // one file still to go
  (void)next.Scan(files.back());
  EXPECT_EQ(*LoadOwed(dir_ / "state"), OwedState{});
}

TEST_F(ScanTest, HostileNamesReachTheScannerAsOneArgument) {
  const std::vector<std::string> names = {
      "a b \"c\" 'd' $(e) `f`;g|h&i", "line\nbreak", "-rf", "x -l --move=y", "\xFF\xFE.bin",
      std::string(255, 'n'),
  };
  for (const std::string& base : names) {
    const std::string name = downloads_ + "/" + base;
    SCOPED_TRACE(name);
    ::unlink((dir_ / "sudo.log").c_str());
    WriteFile(name, "content\n");
    Scanner("stdin: OK\n" + kSummary0, "exit 0");
    printed_.clear();
    EXPECT_EQ(Scan(name).verdict, engine::Verdict::kClean);
    EXPECT_EQ(ReadCalls(dir_ / "sudo.log"), (std::vector<std::vector<std::string>>{checkArgs(name)}));
    EXPECT_EQ(printed_, output::ReportText(name, 0));  // the report keeps the raw bytes
  }
}

// The real nice and clamscan with a one-signature database of a harmless
// marker, through stand-ins for sudo and the gate (the system's database
// folder must not be touched by a test).
TEST_F(ScanTest, RealScannerQuarantinesTheMarkerAndPassesACleanFile) {
  if (::access("/usr/bin/clamscan", X_OK) != 0) GTEST_SKIP() << "clamscan is not installed";
  const std::string marker = "VSMARKER-HARMLESS-0001";
  ASSERT_EQ(::mkdir((dir_ / "db").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir_ / "q").c_str(), 0755), 0);
  test_support::WriteMarkerDatabase(dir_ / "db", marker);
  if (::geteuid() != 0) GTEST_SKIP() << "the service runs only a gate of root's: needs root to make one";
  test_support::WriteGateStandIns(dir_.path(), dir_ / "q");
  const std::string bad = dir_ / "Downloads/bad file.txt";
  const std::string good = dir_ / "Downloads/good.txt";
  WriteFile(bad, "hello " + marker + " bye\n");
  WriteFile(good, "nothing to see\n");

  output::DesktopNotices notices({.rootDir = "/opt/vs", .command = notifySend_}, clock_);
  ScanWorker worker(book_, queue_, notices, dir_ / "Downloads",
                    {.engine = std::make_shared<engine::CommandEngine>(engine::CommandEngineOptions{
                         .clamscan = test_support::WriteScannerStandIn(dir_.path(), dir_ / "db"),
                         .sudo = dir_ / "sudo",
                         .gate = dir_ / "gate",
                         .tempDir = dir_ / "scantmp"}),
                     .print = [this](std::string_view s) { printed_ += s; }});
  EXPECT_EQ(worker.Scan(bad), (engine::Outcome{engine::Verdict::kInfected, 1, true, "", "Test.Marker.UNOFFICIAL",
                                       dir_ / "q/bad file.txt"}));
  EXPECT_NE(::access(bad.c_str(), F_OK), 0);
  EXPECT_EQ(::access((dir_ / "q/bad file.txt").c_str(), F_OK), 0);
  EXPECT_EQ(printed_, output::ReportText(bad, 1));
  // The quarantine record, from the real scanner's lines and the content before the move.
  const Result<quarantine::QuarantineEntry> recorded = quarantine::ParseRecordLine(test_support::ReadFile(dir_ / "virusscan/quarantine.log"));
  ASSERT_TRUE(recorded.has_value()) << recorded.error().message();
  EXPECT_EQ(recorded->signature, "Test.Marker.UNOFFICIAL");
  EXPECT_EQ(recorded->quarantineName, dir_ / "q/bad file.txt");
  EXPECT_EQ(recorded->sha256, quarantine::Sha256Hex("hello " + marker + " bye\n"));
  printed_.clear();
  EXPECT_EQ(worker.Scan(good), (engine::Outcome{engine::Verdict::kClean, 0, false, ""}));
  EXPECT_EQ(printed_, output::ReportText(good, 0));
  EXPECT_EQ(::access(good.c_str(), F_OK), 0);
}

// The hook in the scan worker, with a sudo stand-in that looks as the gate
// does (clamscan's lines for its standard input) and moves the file in the
// moving pass, printing the gate's line (no root rights or database needed):
// the record gets one line with what the file was before the move.
TEST(RecordQuarantined, TheScanWorkerRecordsAMovedFile) {
  TempDir dir;
  const std::string file = dir / "bad file.txt";
  const std::string content = "bad bytes";
  WriteFile(file, content);
  ::mkdir((dir / "q").c_str(), 0700);
  const std::string sudo = dir / "sudo";
  WriteFile(sudo,
            "#!/bin/sh\n"
            "if [ \"$3\" = move ]; then mv \"$4\" '" + dir / "q" + "/'\n"
            "  printf 'moved to '\\''%s'\\''\\n' '" + dir / "q/bad file.txt" + "'; exit 0; fi\n"
            "for last; do :; done; printf '%s: Test.Sig FOUND\\n' \"$last\"\n"
            "printf '\\n----------- SCAN SUMMARY -----------\\nInfected files: 1\\n'\n"
            "exit 1\n",
            0755);
  ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
  ManualClock clock;
  settle::ChangeBook book(clock);
  settle::Handoff queue;
  output::DesktopNotices notices({.rootDir = "/opt/vs", .command = "/bin/true"}, clock);
  ScanWorker worker(book, queue, notices, dir / "Downloads",
                    {.engine = CommandEngineFor(sudo, "/gate"), .print = [](std::string_view) {}});
  const engine::Outcome out = worker.Scan(file);
  ::unsetenv("XDG_STATE_HOME");
  ASSERT_EQ(out.verdict, engine::Verdict::kInfected);
  ASSERT_TRUE(out.moved);

  const std::string record = ReadFile(dir / "state/virusscan/quarantine.log");
  ASSERT_EQ(std::count(record.begin(), record.end(), '\n'), 1) << record;
  const Result<quarantine::QuarantineEntry> entry = quarantine::ParseRecordLine(record);
  ASSERT_TRUE(entry.has_value()) << entry.error().message();
  EXPECT_EQ(entry->originalPath, file);
  EXPECT_EQ(entry->signature, "Test.Sig");
  EXPECT_EQ(entry->size, content.size());
  EXPECT_EQ(entry->sha256, quarantine::Sha256Hex(content));
  EXPECT_EQ(entry->quarantineName, dir / "q/bad file.txt");
  EXPECT_LE(std::abs(entry->time - std::time(nullptr)), 60);
}

}  // namespace
}  // namespace vs::scan
