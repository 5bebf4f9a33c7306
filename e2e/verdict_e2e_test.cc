// End to end: verdicts the user can trust, with the real service, sudo, nice
// and clamscan in the sandbox (see e2e/sandbox.sh). Files past the scanner's
// real limits are never called safe and never quarantined for that alone;
// sudo never prompts, also on a terminal; every name passes the packaged
// sudo rules and nothing else does; links below a watched folder never steer
// root's scanner; special and vanished files make no noise; failed scans are
// retried.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace vs::e2e {
namespace {

std::string IncompleteText(const std::string& path, const std::string& why) {
  return "\nFile/Dir: " + path + " \n  Not scanned completely: " + why + "\n";
}

// Writes a sparse file of `size` bytes with `text` at `offset`.
void WriteSparse(const std::string& path, off_t size, off_t offset, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::pwrite(fd, text.data(), text.size(), offset), static_cast<ssize_t>(text.size()));
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ASSERT_EQ(::close(fd), 0);
}

using VerdictE2e = ServiceTest;

// clamscan skips a file over its 100 MB file size limit with exit status 0
// and "OK": without the limit alert the service would call it safe.
TEST_F(VerdictE2e, AFilePastTheFileSizeLimitIsNotScannedCompletelyAndStays) {
  VS_E2E_ENTER_SANDBOX();
  MakeHome(home_);
  Daemon daemon(home_);
  const std::string big = downloads_ + "/movie.mkv";
  WriteSparse(big, 110 << 20, 30 << 20, Marker());

  const std::string want = IncompleteText(
      big, "it is larger than the scanner's file size limit (Heuristics.Limits.Exceeded.MaxFileSize)");
  ASSERT_TRUE(daemon.WaitForOutput(want)) << daemon.Output();
  EXPECT_TRUE(WaitForNotice(kIncomplete, big)) << DescribeNotices(ReadNotices());
  EXPECT_TRUE(Exists(big));
  EXPECT_FALSE(Exists(std::string(kQuarantine) + "/movie.mkv"));
  EXPECT_FALSE(AnyNotice(kSafe));
  EXPECT_EQ(daemon.Output(), want);
}

// A small zip whose content unpacks past the 400 MB scan size limit, with
// the detected file last: clamscan stops before it, with exit status 0. A
// small zip holding the same file is detected, so archives are looked into.
TEST_F(VerdictE2e, AZipPastTheScanSizeLimitIsNotScannedCompletely) {
  VS_E2E_ENTER_SANDBOX();
  MakeHome(home_);
  const std::string work = home_ + "/work";  // not watched
  ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
  const std::string script =
      "import sys, zipfile\n"
      "marker = sys.argv[3].encode()\n"
      "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    for i in range(5):\n"
      "        z.writestr('pad%d.bin' % i, bytes(90 << 20))\n"
      "    z.writestr('payload.txt', b'x ' + marker + b'\\n')\n"
      "with zipfile.ZipFile(sys.argv[2], 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    z.writestr('payload.txt', b'x ' + marker + b'\\n')\n";
  const auto made = process::Run(
      {"/usr/bin/python3", "-c", script, work + "/bomb.zip", work + "/small.zip", Marker()});
  ASSERT_TRUE(made.has_value() && made->success()) << process::FailureText(made);
  struct stat st;
  ASSERT_EQ(::stat((work + "/bomb.zip").c_str(), &st), 0);
  EXPECT_LT(st.st_size, 1 << 20);  // under a megabyte on disk

  Daemon daemon(home_);
  const std::string bomb = downloads_ + "/bomb.zip";
  const std::string small = downloads_ + "/small.zip";
  ASSERT_EQ(::rename((work + "/small.zip").c_str(), small.c_str()), 0);
  ASSERT_TRUE(daemon.WaitForOutput(ReportText(small, 1))) << daemon.Output();
  ASSERT_EQ(::rename((work + "/bomb.zip").c_str(), bomb.c_str()), 0);
  const std::string want = IncompleteText(
      bomb,
      "it unpacks to more data than the scanner's scan size limit "
      "(Heuristics.Limits.Exceeded.MaxScanSize)");
  ASSERT_TRUE(daemon.WaitForOutput(want)) << daemon.Output();
  EXPECT_TRUE(Exists(bomb));
  EXPECT_FALSE(Exists(std::string(kQuarantine) + "/bomb.zip"));
  EXPECT_TRUE(Exists(std::string(kQuarantine) + "/small.zip"));
  EXPECT_TRUE(WaitForNotice(kIncomplete, bomb)) << DescribeNotices(ReadNotices());
}

// With the packaged rules, every name is scanned through the gate and a
// detected file is moved, whatever the name holds.
TEST_F(VerdictE2e, PackagedRulesPassEveryName) {
  VS_E2E_ENTER_SANDBOX();
  InstallRulesFor("nobody");
  const std::vector<std::string> names = {"invoice -final.exe", "notes -v2.doc", "a  b --move=x",
                                          "line\nfeed -l", "- lone dash", "--log=y"};
  home_ = "/home/vs-e2e-nobody";
  downloads_ = home_ + "/Downloads";
  MakeHome(home_, kNobody);
  Daemon daemon(home_, kNobody);
  std::string want;
  for (const std::string& name : names) {
    const std::string file = home_ + "/Documents/" + name;
    WriteFile(file, infected_, kNobody);
    std::string printed = file;  // the report escapes the line feed
    if (const size_t lf = printed.find('\n'); lf != std::string::npos) printed.replace(lf, 1, "\\n");
    want += ReportText(printed, 1);
    ASSERT_TRUE(daemon.WaitForOutput(want)) << daemon.Output();
    EXPECT_FALSE(Exists(file));
    EXPECT_EQ(ReadFile(std::string(kQuarantine) + "/" + name), infected_);
  }
  EXPECT_EQ(daemon.Output(), want);
}

// Started from a terminal without any sudo rule, the service must neither
// prompt for a password at start nor at a scan: each sudo call fails at once,
// the start says what is missing, and the scan's line says sudo refused.
TEST_F(VerdictE2e, OnATerminalWithoutRulesSudoNeverPrompts) {
  VS_E2E_ENTER_SANDBOX();
  home_ = "/home/vs-e2e-nobody";
  downloads_ = home_ + "/Downloads";
  MakeHome(home_, kNobody);
  // script(1) gives the service a terminal of its own as its controlling
  // terminal and standard streams, where sudo would ask for the password.
  const std::string command = "exec /usr/bin/env HOME=" + home_ +
                              " /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups " +
                              DaemonPath();
  auto child = process::Start({"/usr/bin/script", "-qfec", command, "/dev/null"}, {.pipeStdout = true});
  ASSERT_TRUE(child.has_value()) << child.error().message();
  std::mutex mu;
  std::string output;
  const int fd = child->TakeStdout();
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      std::lock_guard lock(mu);
      output.append(buf, static_cast<size_t>(n));
    }
  });
  const auto seen = [&](const std::string& text) {
    std::lock_guard lock(mu);
    return output.find(text) != std::string::npos;
  };
  const auto text = [&] {
    std::lock_guard lock(mu);
    return output;
  };

  EXPECT_TRUE(WaitUntil([&] { return seen("sudo refuses the quarantine gate " + GatePath()); })) << text();
  // Watching may begin a little after that line: the file is written again
  // every few seconds (quiet long enough in between to settle) until its
  // scan has started.
  const std::string file = downloads_ + "/photo -1.jpg";
  auto written = std::chrono::steady_clock::time_point();
  ASSERT_TRUE(WaitUntil([&] {
    if (std::chrono::steady_clock::now() - written > 3s) {
      WriteFile(file, infected_, kNobody);
      written = std::chrono::steady_clock::now();
    }
    return AnyNotice(kStart);
  })) << text();
  // Scanned as the user; only the move needs sudo, which refuses at once.
  EXPECT_TRUE(WaitUntil([&] { return seen("could not quarantine " + file + ": sudo: a password is required"); }))
      << text();
  EXPECT_TRUE(WaitForNotice(kNotQuarantined, file));
  EXPECT_FALSE(seen("[sudo] password")) << text();
  EXPECT_FALSE(seen("Password:")) << text();
  EXPECT_EQ(ReadFile(file), infected_);

  (void)child->Signal(SIGKILL);  // script; the terminal's hang-up ends the service
  (void)child->Wait();
  reader.join();  // only script held the pipe
  ::close(fd);
}

// Links below a watched folder never make root's scanner read or move their
// target; a watched folder that is itself a link works as any other.
TEST_F(VerdictE2e, LinksBelowARootAreNeverFollowed) {
  VS_E2E_ENTER_SANDBOX();
  // A root-only file and folder that hold a detected pattern.
  WriteFile("/root/secret.txt", infected_);
  ASSERT_EQ(::chmod("/root/secret.txt", 0600), 0);
  ASSERT_EQ(::mkdir("/root/private", 0700), 0);
  WriteFile("/root/private/inside.txt", infected_);
  // Downloads lives on "another disk" and is reached through a link.
  ASSERT_EQ(::mkdir("/srv/disk", 0755), 0);
  MakeHome(home_);
  ASSERT_EQ(::rmdir(downloads_.c_str()), 0);
  ASSERT_EQ(::mkdir("/srv/disk/Downloads", 0755), 0);
  ASSERT_EQ(::symlink("/srv/disk/Downloads", downloads_.c_str()), 0);
  const std::string documents = home_ + "/Documents";
  ASSERT_EQ(::symlink("/root/private", (documents + "/private").c_str()), 0);

  Daemon daemon(home_);
  ASSERT_EQ(::symlink("/root/secret.txt", (downloads_ + "/secret.txt").c_str()), 0);
  ASSERT_EQ(::symlink("/root/secret.txt", (documents + "/shadow").c_str()), 0);
  WriteFile("/root/private/later.txt", infected_);  // through the folder link
  const std::string real = downloads_ + "/real.txt";
  WriteFile(real, infected_);
  ASSERT_TRUE(daemon.WaitForOutput(ReportText(real, 1))) << daemon.Output();
  // Files are scanned one after another and the links settled first: had any
  // of them been scanned, its line would be there by now. Give a late one
  // another scan's time.
  const std::string sentinel = documents + "/sentinel.txt";
  WriteFile(sentinel, "plain\n");
  ASSERT_TRUE(daemon.WaitForOutput(ReportText(sentinel, 0))) << daemon.Output();
  EXPECT_EQ(daemon.Output(), ReportText(real, 1) + ReportText(sentinel, 0));
  EXPECT_EQ(ReadFile("/root/secret.txt"), infected_);
  EXPECT_EQ(ReadFile("/root/private/inside.txt"), infected_);
  EXPECT_EQ(ReadFile("/root/private/later.txt"), infected_);
  EXPECT_EQ(ReadFile(std::string(kQuarantine) + "/real.txt"), infected_);
  EXPECT_TRUE(WaitForNotice(kQuarantined, real)) << DescribeNotices(ReadNotices());
  EXPECT_FALSE(Exists(std::string(kQuarantine) + "/secret.txt"));
  EXPECT_FALSE(Exists(std::string(kQuarantine) + "/shadow"));
  EXPECT_FALSE(Exists(std::string(kQuarantine) + "/later.txt"));
}

// A FIFO, a socket, a device file and a file deleted right after it was
// written make no line and no notice; the next real file is scanned as usual.
TEST_F(VerdictE2e, SpecialAndVanishedFilesAreSkippedQuietly) {
  VS_E2E_ENTER_SANDBOX();
  MakeHome(home_);
  Daemon daemon(home_);
  ASSERT_EQ(::mkfifo((downloads_ + "/pipe").c_str(), 0644), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = downloads_ + "/sock";
  std::strncpy(addr.sun_path, sockPath.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::mknod((downloads_ + "/null").c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);
  const std::string vanished = downloads_ + "/vanished.txt";
  WriteFile(vanished, infected_);
  ASSERT_EQ(::unlink(vanished.c_str()), 0);

  const std::string later = downloads_ + "/later.txt";
  WriteFile(later, infected_);
  ASSERT_TRUE(daemon.WaitForOutput(ReportText(later, 1))) << daemon.Output();
  // Files settle, and are taken, in the order they were last changed: once
  // a file written after that report is reported too, every special file
  // above has long been taken and left no line.
  const std::string sentinel = downloads_ + "/sentinel.txt";
  WriteFile(sentinel, infected_);
  ASSERT_TRUE(daemon.WaitForOutput(ReportText(later, 1) + ReportText(sentinel, 1))) << daemon.Output();
  EXPECT_EQ(daemon.Output(), ReportText(later, 1) + ReportText(sentinel, 1));
  for (const Notice& n : ReadNotices()) {
    SCOPED_TRACE(DescribeNotices(ReadNotices()));
    EXPECT_TRUE(n.body == later || n.body == sentinel) << n.body;
    EXPECT_NE(n.summary, kFailure);
  }
  ::close(sock);
}

// A scan that failed while clamscan was missing is retried once it is back.
TEST_F(VerdictE2e, AFailedScanIsRetriedOnceTheScannerIsBack) {
  VS_E2E_ENTER_SANDBOX();
  ASSERT_EQ(::rename("/usr/bin/clamscan", "/usr/bin/clamscan.away"), 0);  // in the overlay only
  MakeHome(home_);
  Daemon daemon(home_);
  const std::string file = home_ + "/Documents/report.odt";
  WriteFile(file, infected_);
  // nice's own text (its quotes follow the locale) between the two parts.
  ASSERT_TRUE(daemon.WaitForOutput("; retry 1 of 3 in 5 s\n")) << daemon.Output();
  EXPECT_TRUE(daemon.Output().starts_with("exit status 127 for " + file + ": /usr/bin/nice: ")) << daemon.Output();
  ASSERT_EQ(::rename("/usr/bin/clamscan.away", "/usr/bin/clamscan"), 0);
  ASSERT_TRUE(daemon.WaitForOutput(ReportText(file, 1))) << daemon.Output();
  EXPECT_EQ(daemon.Output().find("retry 2 of 3"), std::string::npos) << daemon.Output();
  EXPECT_EQ(ReadFile(std::string(kQuarantine) + "/report.odt"), infected_);
}

}  // namespace
}  // namespace vs::e2e
