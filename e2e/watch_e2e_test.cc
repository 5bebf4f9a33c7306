// End to end: folders that come, go and overflow the watch limit, changes
// made while the service was down, and a stop during a scan, with the real
// service, sudo, clamscan and notification bus in the sandbox (e2e/).
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace vs::e2e {
namespace {

// Returns the pids of the processes running `name` in the sandbox.
std::vector<pid_t> ProcessesNamed(const std::string& name) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    const auto comm = ReadFile("/proc/" + std::to_string(pid) + "/comm");
    if (comm && *comm == name + "\n") out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

// Returns the names in the quarantine folder.
std::vector<std::string> Quarantined() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(kQuarantine, ec)) out.push_back(e.path().filename());
  return out;
}

class WatchE2e : public testing::Test {
 protected:
  std::string home_ = "/home/vs-e2e";
  std::string downloads_ = home_ + "/Downloads";
  std::string documents_ = home_ + "/Documents";
  std::string infected_ = "harmless test payload\n" + Marker() + "\nend of payload\n";
  std::string state_ = home_ + "/.local/state/virusscan/quiet-since";

  // Writes an infected file at `path` and waits until it is reported and gone.
  void ExpectQuarantined(Daemon& daemon, const std::string& path) {
    WriteFile(path, infected_);
    EXPECT_TRUE(daemon.WaitForOutput(ReportText(path, 1))) << daemon.Output() << daemon.Errors();
    EXPECT_FALSE(Exists(path));
  }
};

TEST_F(WatchE2e, FolderMissingAtStartIsWatchedOnceItIsMade) {
  VS_E2E_ENTER_SANDBOX();
  MakeHome(home_);
  std::filesystem::remove_all(home_ + "/Videos");
  std::filesystem::remove_all(downloads_);
  Daemon daemon(home_);
  ASSERT_EQ(::mkdir((home_ + "/Videos").c_str(), 0755), 0);
  ExpectQuarantined(daemon, home_ + "/Videos/clip.mp4");
  // Made with its content in one go, as a browser creating Downloads would.
  std::filesystem::create_directories(downloads_ + "/sub");
  ExpectQuarantined(daemon, downloads_ + "/sub/first.zip");
}

TEST_F(WatchE2e, FolderDeletedAndMadeAgainOrReplacedIsWatchedAgain) {
  VS_E2E_ENTER_SANDBOX();
  MakeHome(home_);
  Daemon daemon(home_);
  std::filesystem::remove_all(downloads_);
  ASSERT_EQ(::mkdir(downloads_.c_str(), 0755), 0);
  ExpectQuarantined(daemon, downloads_ + "/again.zip");
  // Replaced by a folder moved in, which already holds a detected file.
  std::filesystem::create_directories(home_ + "/incoming/deep");
  WriteFile(home_ + "/incoming/deep/brought.bin", infected_);
  std::filesystem::rename(downloads_, home_ + "/old-downloads");
  std::filesystem::rename(home_ + "/incoming", downloads_);
  EXPECT_TRUE(daemon.WaitForOutput(ReportText(downloads_ + "/deep/brought.bin", 1))) << daemon.Output();
  ExpectQuarantined(daemon, downloads_ + "/deep/later.bin");
}

// Runs its arguments as a command in a user namespace of its own with every
// uid and gid below 65536 mapped to itself (sudo needs more than root), and
// with that namespace's inotify watch limit lowered to 50. The process itself
// unshares and then execs, so the service keeps its pid; a forked helper
// still outside writes the maps, which a process inside may not.
constexpr char kLowWatchLimit[] = R"(
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
r, w = os.pipe()
helper = os.fork()
if helper == 0:
    os.close(w)
    os.read(r, 1)
    for name in ("uid_map", "gid_map"):
        with open("/proc/%d/%s" % (os.getppid(), name), "w") as f:
            f.write("0 0 65536\n")
    os._exit(0)
os.close(r)
if libc.unshare(0x10000000) != 0:  # CLONE_NEWUSER
    sys.exit("unshare: errno %d" % ctypes.get_errno())
os.write(w, b"x")
os.waitpid(helper, 0)
with open("/proc/sys/user/max_inotify_watches", "w") as f:
    f.write("50\n")
os.execv(sys.argv[1], sys.argv[1:])
)";

// Returns why kLowWatchLimit cannot lower the watch limit here (no user
// namespace may be made, as in a chroot or a container that forbids them),
// or "" when it can.
std::string WhyNoLowWatchLimit() {
  const Ran probe = Capture({"/usr/bin/python3", "-c", kLowWatchLimit, "/bin/true"});
  return probe.ok ? "" : "a user namespace cannot lower the inotify watch limit here: " + probe.output;
}

#define VS_SKIP_WITHOUT_LOW_WATCH_LIMIT()                                          \
  do {                                                                             \
    if (const std::string why = WhyNoLowWatchLimit(); !why.empty()) GTEST_SKIP() << why; \
  } while (false)

// Documents holds 111 folders, so most of them get no watch.
TEST_F(WatchE2e, AtTheWatchLimitTheUserIsToldAndUnwatchedFoldersAreStillScanned) {
  VS_E2E_ENTER_SANDBOX();
  VS_SKIP_WITHOUT_LOW_WATCH_LIMIT();
  MakeHome(home_);
  int made = 0;
  for (int a = 0; a < 10 && made < 111; ++a) {
    for (int b = 0; b < 10 && made < 111; ++b, ++made) {
      std::filesystem::create_directories(documents_ + "/a" + std::to_string(a) + "/b" + std::to_string(b));
    }
    ++made;
  }
  // The folders after Documents in the list get no watch either.
  Daemon daemon(home_, std::nullopt, {},
                {.env = {}, .wrapper = {"/usr/bin/python3", "-c", kLowWatchLimit}, .waitFor = {"Downloads"}, .exe = {}});
  ASSERT_TRUE(daemon.WaitForErrors("fs.inotify.max_user_watches")) << daemon.Errors();
  EXPECT_NE(daemon.Errors().find("folders are not watched"), std::string::npos) << daemon.Errors();
  const std::string deep = documents_ + "/a9/b9/c";
  ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0);
  // Both are found by the same look through the unwatched folders.
  const std::string late = deep + "/late.pdf", also = documents_ + "/a9/b8/also.pdf";
  WriteFile(late, infected_);
  WriteFile(also, infected_);
  for (const std::string& path : {late, also}) {
    EXPECT_TRUE(daemon.WaitForOutput(ReportText(path, 1))) << daemon.Output() << daemon.Errors();
    EXPECT_FALSE(Exists(path));
  }
  // Told once: one notice about it, one first line on standard error (the
  // folder "c", refused too, may only bring a "now N" line).
  std::size_t notices = 0;
  for (const Notice& n : ReadNotices()) notices += n.summary == "Warning: Some Folders Are Not Watched";
  EXPECT_EQ(notices, 1u) << DescribeNotices(ReadNotices());
  std::istringstream lines(daemon.Errors());
  std::size_t firstLines = 0;
  for (std::string line; std::getline(lines, line);) {
    const bool later = line.size() > 20 && line.compare(20, 4, "now ") == 0;  // "now N ..." after the date
    firstLines += line.find("max_user_watches") != std::string::npos && !later;
  }
  EXPECT_EQ(firstLines, 1u) << daemon.Errors();
}

// The count told is the one after every first walk, and a later walk that
// leaves more folders out (a tree made in a watched folder) updates it.
TEST_F(WatchE2e, TheWatchLimitCountIsUpdatedWhenMoreFoldersAreLeftOut) {
  VS_E2E_ENTER_SANDBOX();
  VS_SKIP_WITHOUT_LOW_WATCH_LIMIT();
  MakeHome(home_);
  for (int a = 0; a < 60; ++a) std::filesystem::create_directories(documents_ + "/d" + std::to_string(a));
  Daemon daemon(home_, std::nullopt, {},
                {.env = {}, .wrapper = {"/usr/bin/python3", "-c", kLowWatchLimit}, .waitFor = {"Downloads"}, .exe = {}});
  ASSERT_TRUE(daemon.WaitForErrors("fs.inotify.max_user_watches")) << daemon.Errors();
  const std::string first = daemon.Errors();
  const std::size_t at = first.find(" folders are not watched");
  ASSERT_NE(at, std::string::npos) << first;
  const std::size_t from = first.rfind(' ', at - 1) + 1;
  const int told = std::stoi(first.substr(from, at - from));
  // Made outside the watched folders and moved in at once, so that one walk
  // finds all six ("new" and its five): made in place, a folder made after
  // the walk of "new" lies in an unwatched folder and is found only later.
  for (const char* sub : {"a", "b", "c", "d", "e"}) {
    std::filesystem::create_directories(home_ + "/staging/new/" + sub);
  }
  ASSERT_EQ(::rename((home_ + "/staging/new").c_str(), (downloads_ + "/new").c_str()), 0);
  EXPECT_TRUE(daemon.WaitForErrors("now " + std::to_string(told + 6) + " folders are not watched"))
      << daemon.Errors();
  const auto notices = [] {
    std::size_t n = 0;
    for (const Notice& notice : ReadNotices()) n += notice.summary == "Warning: Some Folders Are Not Watched";
    return n;
  };
  ASSERT_TRUE(WaitUntil([&] { return notices() >= 1; })) << DescribeNotices(ReadNotices());
  EXPECT_EQ(notices(), 1u) << DescribeNotices(ReadNotices());  // the update is a line, not a notice
}

TEST_F(WatchE2e, FilesChangedWhileTheServiceWasDownAreScannedAtTheNextStart) {
  VS_E2E_ENTER_SANDBOX();
  MakeHome(home_);
  const std::string before = downloads_ + "/before-first-start.bin";
  WriteFile(before, infected_);
  // Older than the margin the catch-up allows for coarse ctimes (2 s).
  struct stat st;
  ASSERT_EQ(::stat(before.c_str(), &st), 0);
  const auto changed = std::chrono::system_clock::from_time_t(st.st_ctim.tv_sec + 1);
  WaitUntil([&] { return std::chrono::system_clock::now() > changed + std::chrono::seconds(3); });
  {
    Daemon first(home_);
    // First start: nothing recorded, so nothing old is scanned; the mark is set.
    ASSERT_TRUE(WaitUntil([&] { return Exists(state_); }));
    first.Signal(SIGTERM);
    const auto status = first.WaitForExit();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->success()) << status->text();
    EXPECT_EQ(first.Output(), "");
  }
  const std::string during = documents_ + "/while-down.bin";
  WriteFile(during, infected_);
  Daemon second(home_);
  EXPECT_TRUE(second.WaitForOutput(ReportText(during, 1))) << second.Output();
  EXPECT_FALSE(Exists(during));
  ExpectQuarantined(second, downloads_ + "/fresh.bin");  // everything before it was handed over
  EXPECT_EQ(second.Output().find(before), std::string::npos) << second.Output();
  EXPECT_TRUE(Exists(before));
}

// How often `text` occurs in `in`.
std::size_t Count(const std::string& in, const std::string& text) {
  std::size_t n = 0;
  for (std::size_t at = in.find(text); at != std::string::npos; at = in.find(text, at + 1)) ++n;
  return n;
}

// A clean stop (SIGTERM, exit 0) keeps what the run did: at the next start
// nothing judged before the stop is scanned, reported or noticed again, and
// the files that still waited then are scanned, however long ago they
// changed. The waiting files are a small backlog in Documents, still being
// worked through when the stop comes.
TEST_F(WatchE2e, AfterACleanStopNothingJudgedIsRepeatedAndNothingWaitingIsLost) {
  VS_E2E_ENTER_SANDBOX();
  MakeHome(home_);
  const std::vector<std::string> judged = {downloads_ + "/a.txt", downloads_ + "/b.bin", downloads_ + "/c.pdf"};
  std::vector<std::string> backlog;
  for (int i = 0; i < 30; ++i) backlog.push_back(documents_ + "/page" + std::to_string(i) + ".txt");
  const auto reports = [&](const std::string& output, const std::string& path, bool detected) {
    return Count(output, ReportText(path, detected ? 1 : 0));
  };
  std::string firstOutput;
  std::size_t noticesBefore = 0;
  {
    Daemon first(home_);
    for (const std::string& path : judged) WriteFile(path, path == judged[1] ? infected_ : "plain text\n");
    for (const std::string& path : judged) {
      ASSERT_TRUE(first.WaitForOutput(ReportText(path, path == judged[1] ? 1 : 0))) << first.Output();
    }
    ASSERT_TRUE(WaitForNotice(kQuarantined, judged[1])) << DescribeNotices(ReadNotices());
    for (const std::string& path : backlog) WriteFile(path, "page\n");
    ASSERT_TRUE(first.WaitForOutput(ReportText(backlog[0], 0))) << first.Output();
    // Past the margin the catch-up keeps for changes whose events were still
    // queued at the stop: a change within it is looked at again by design.
    struct stat st {};
    ASSERT_EQ(::stat(backlog.back().c_str(), &st), 0);
    const auto changed = std::chrono::system_clock::from_time_t(st.st_ctim.tv_sec + 1);
    WaitUntil([&] { return std::chrono::system_clock::now() > changed + std::chrono::seconds(3); });
    first.Signal(SIGTERM);
    const auto status = first.WaitForExit();
    ASSERT_TRUE(status.has_value()) << first.Errors();
    EXPECT_TRUE(status->success()) << status->text();
    firstOutput = first.Output();
    noticesBefore = ReadNotices().size();
  }
  // The stop came while the backlog was worked through: what was not judged
  // by then is listed beside the mark, and only that.
  const std::string left = ReadFile(home_ + "/.local/state/virusscan/pending").value_or("");
  EXPECT_FALSE(left.empty()) << "first run:\n" << firstOutput;
  for (const std::string& path : backlog) {
    EXPECT_NE(Count(left, path + "\n") == 1, reports(firstOutput, path, false) == 1) << path << " in:\n" << left;
  }

  Daemon second(home_);
  ASSERT_TRUE(WaitUntil([&] {
    const std::string out = second.Output();
    return std::all_of(backlog.begin(), backlog.end(), [&](const std::string& path) {
      return reports(firstOutput, path, false) + reports(out, path, false) > 0;
    });
  })) << "first run:\n" << firstOutput << "\nsecond run:\n" << second.Output() << second.Errors();
  const std::string secondOutput = second.Output();
  for (const std::string& path : backlog) {
    EXPECT_EQ(reports(firstOutput, path, false) + reports(secondOutput, path, false), 1u) << path;
  }
  for (const std::string& path : judged) {
    EXPECT_EQ(secondOutput.find(path), std::string::npos) << secondOutput;
  }
  const std::vector<Notice> notices = ReadNotices();
  for (std::size_t i = noticesBefore; i < notices.size(); ++i) {
    for (const std::string& path : judged) EXPECT_EQ(notices[i].body.find(path), std::string::npos) << notices[i].body;
  }
}

TEST_F(WatchE2e, StopDuringAScanLetsItFinishReportsAndExitsZero) {
  VS_E2E_ENTER_SANDBOX();
  MakeHome(home_);
  ::setenv("VIRUSSCAN_CLAMD", "none", 1);  // a scan by clamscan, not by a warmed engine
  Daemon daemon(home_);
  // Large enough that the scan is still running when the stop comes.
  const std::string file = downloads_ + "/big.iso";
  WriteFile(file, std::string(60 << 20, 'x') + infected_);
  ASSERT_TRUE(WaitUntil([] { return !ProcessesNamed("clamscan").empty(); }, kDeadline))
      << daemon.Output();
  daemon.Signal(SIGTERM);
  const auto status = daemon.WaitForExit();
  ASSERT_TRUE(status.has_value()) << "still running after SIGTERM:\n" << daemon.Output();
  EXPECT_TRUE(status->success()) << status->text();
  EXPECT_NE(daemon.Output().find(ReportText(file, 1)), std::string::npos) << daemon.Output();
  EXPECT_NE(daemon.Errors().find("stopping on SIGTERM"), std::string::npos) << daemon.Errors();
  EXPECT_FALSE(Exists(file));
  EXPECT_TRUE(ProcessesNamed("clamscan").empty());
  EXPECT_TRUE(ProcessesNamed("sudo").empty());
  for (const std::string& name : Quarantined()) EXPECT_EQ(name.find("lock"), std::string::npos) << name;
}

TEST_F(WatchE2e, SigintStopsTheIdleServiceAtOnce) {
  VS_E2E_ENTER_SANDBOX();
  MakeHome(home_);
  Daemon daemon(home_);
  daemon.Signal(SIGINT);
  const auto status = daemon.WaitForExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success()) << status->text();
  EXPECT_NE(daemon.Errors().find("stopping on SIGINT"), std::string::npos) << daemon.Errors();
}

// A scan that will not end by itself (a scanner that sleeps, found by
// sudo's secure_path before the real one): the first SIGTERM waits for it,
// the second ends it at once. The failure that follows is the stop's: told
// as such, owed to the next start, never "retry 1 of 3".
TEST_F(WatchE2e, ASecondSignalEndsTheScanAtOnceAndTheStopIsNotTheFilesFailure) {
  VS_E2E_ENTER_SANDBOX();
  ASSERT_EQ(::unlink("/usr/bin/clamscan"), 0);  // in the sandbox's overlay only
  WriteFile("/usr/bin/clamscan", "#!/bin/sh\nexec sleep 600\n");
  ASSERT_EQ(::chmod("/usr/bin/clamscan", 0755), 0);
  MakeHome(home_);
  Daemon daemon(home_);
  const std::string file = documents_ + "/slow.odt";
  WriteFile(file, "a document\n");
  ASSERT_TRUE(WaitUntil([] { return !ProcessesNamed("sleep").empty(); })) << daemon.Output();
  daemon.Signal(SIGTERM);
  ASSERT_TRUE(daemon.WaitForErrors("stopping on SIGTERM")) << daemon.Errors();
  daemon.Signal(SIGTERM);
  ASSERT_TRUE(daemon.WaitForErrors("second SIGTERM: the scan in progress is ended now")) << daemon.Errors();
  const auto status = daemon.WaitForExit();
  ASSERT_TRUE(status.has_value()) << "still running after the second SIGTERM:\n" << daemon.Errors();
  EXPECT_TRUE(status->success()) << status->text();
  EXPECT_EQ(daemon.Errors().find("the scan in progress was ended; it is done again"), std::string::npos)
      << daemon.Errors();  // not the end of the 20 s grace
  const std::string out = daemon.Output();
  EXPECT_NE(out.find(" for " + file + "; the service is stopping"), std::string::npos) << out;
  EXPECT_NE(out.find("the service is stopping: it is scanned again at the next start"), std::string::npos) << out;
  EXPECT_EQ(out.find("retry 1 of 3"), std::string::npos) << out;
  EXPECT_NE(ReadFile(home_ + "/.local/state/virusscan/owed").value_or("").find(file), std::string::npos);
  EXPECT_TRUE(ProcessesNamed("sleep").empty());
}

}  // namespace
}  // namespace vs::e2e
