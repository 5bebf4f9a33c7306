// End to end with resident engines: the real virusscand in the sandbox, with
// a clamd of the test's own as the system engine (named by VIRUSSCAN_CLAMD,
// over its local socket or TCP), or with the private engine the service
// starts itself for a backlog. The engine's database knows the sandbox's
// marker and one marker more, which clamscan does not know: a file with only
// that one is reported infected (and moved by the gate, which trusts the
// verdict on the file it was handed) only when the engine judged it.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "clamd/test_engine.h"
#include "e2e/harness.h"
#include "output/report_escape.h"
#include "output/utf8.h"

namespace vs::e2e {
namespace {

// Returns how many connections wait unaccepted on the local socket `path`
// (ss shows the accept queue of a listening socket as its Recv-Q).
int PendingConnections(const std::string& path) {
  auto ss = process::Start({"ss", "-xlH", "src", path}, {.pipeStdout = true});
  if (!ss) return -1;
  const process::Output out = process::ReadOutputs(ss->stdoutFd(), -1);
  (void)ss->Wait();
  std::istringstream fields(out.out);
  std::string netid, state;
  int queued = -1;
  fields >> netid >> state >> queued;
  return queued;
}

// The harness waits until Downloads is watched; the other folders may still
// be on their way, so every file goes there.
class EngineE2e : public ServiceTest {
 protected:
  void TearDown() override {
    ::unsetenv("VIRUSSCAN_CLAMD");
    ::unsetenv("VIRUSSCAN_CLAMD_CONF");
    ::unsetenv("VIRUSSCAN_CLAMD_IDLE");
  }
  // Starts the system engine with the sandbox's database and its own marker;
  // unless it plays Debian's, it alerts on its limits, so its OK counts.
  std::unique_ptr<clamd::testing::TestEngine> SystemEngine(clamd::testing::TestEngineOptions o = {}) {
    o.copyDatabaseFrom = "/var/lib/clamav";
    o.extraConfig += "LogClean yes\n";
    if (!o.debian) o.extraConfig += "AlertExceedsMax yes\n";
    auto engine = std::make_unique<clamd::testing::TestEngine>(o);
    EXPECT_TRUE(engine->ok()) << engine->failure();
    return engine;
  }
  // Starts the system engine, names its local socket in VIRUSSCAN_CLAMD and
  // its configuration in VIRUSSCAN_CLAMD_CONF, and makes the home folder.
  std::unique_ptr<clamd::testing::TestEngine> NamedSystemEngine() {
    auto engine = SystemEngine();
    if (engine->ok()) {
      ::setenv("VIRUSSCAN_CLAMD", engine->local().path.c_str(), 1);
      ::setenv("VIRUSSCAN_CLAMD_CONF", engine->configFile().c_str(), 1);
    }
    MakeHome(home_);
    return engine;
  }

  // infected_ is known to both clamscan and the engine; this only to the engine.
  std::string engineOnly_ = std::string("payload\n") + clamd::testing::kMarker + "\n";
};

TEST_F(EngineE2e, ASystemEngineNamedByTheVariableJudges) {
  VS_E2E_ENTER_SANDBOX();
  auto engine = NamedSystemEngine();
  ASSERT_TRUE(engine->ok());
  Daemon daemon(home_);
  const std::string clean = downloads_ + "/notes.txt";
  const std::string bad = downloads_ + "/tool.exe";
  const std::string onlyEngine = downloads_ + "/only-engine.bin";
  WriteFile(clean, "nothing here\n");
  WriteFile(bad, infected_);
  WriteFile(onlyEngine, engineOnly_);

  for (const auto& [file, count] : {std::pair{clean, 0}, std::pair{bad, 1}, std::pair{onlyEngine, 1}}) {
    EXPECT_TRUE(daemon.WaitForOutput(ReportText(file, count))) << file << "; output:\n" << daemon.Output();
  }
  EXPECT_TRUE(Exists(clean));
  EXPECT_FALSE(Exists(bad));
  EXPECT_EQ(ReadFile(std::string(kQuarantine) + "/tool.exe"), infected_);
  // Found by the engine and moved without a second scan (clamscan would
  // have called it clean).
  EXPECT_FALSE(Exists(onlyEngine));
  EXPECT_EQ(ReadFile(std::string(kQuarantine) + "/only-engine.bin"), engineOnly_);
  const std::string log = ReadFile(engine->dir() + "/clamd.log").value_or("");
  EXPECT_NE(log.find(": OK"), std::string::npos) << log;  // the clean file was the engine's
  EXPECT_TRUE(WaitForNotice(kQuarantined, onlyEngine)) << DescribeNotices(ReadNotices());
}

TEST_F(EngineE2e, DebiansSocketIsUsedWhenItAnswers) {
  VS_E2E_ENTER_SANDBOX();
  auto engine = SystemEngine();
  ASSERT_TRUE(engine->ok());
  // /var/run is the sandbox's own /run: stand in for clamav-daemon there.
  ASSERT_EQ(::mkdir("/run/clamav", 0755), 0);
  ASSERT_EQ(::symlink(engine->local().path.c_str(), "/run/clamav/clamd.ctl"), 0);
  MakeHome(home_);
  Daemon daemon(home_);
  const std::string onlyEngine = downloads_ + "/only-engine.bin";
  WriteFile(onlyEngine, engineOnly_);
  EXPECT_TRUE(daemon.WaitForOutput(ReportText(onlyEngine, 1))) << daemon.Output();
  EXPECT_FALSE(Exists(onlyEngine));
}

// clamd as Debian configures it (no AlertExceedsMax) answers OK for a 30 KB
// zip with a 30 MB member and for a 123 KB zip that unpacks to 120 MB; the
// marker at the end of each is found by clamscan. Over FILDES, over
// INSTREAM, and at Debian's socket with the sandbox's own Debian
// /etc/clamav/clamd.conf, the service must get them found and moved.
TEST_F(EngineE2e, ArchivesADebianConfiguredEngineStopsInsideAreJudgedByClamscan) {
  VS_E2E_ENTER_SANDBOX();
  auto engine = SystemEngine({.tcp = true, .debian = true});
  ASSERT_TRUE(engine->ok());
  ASSERT_EQ(::mkdir("/run/clamav", 0755), 0);
  ASSERT_EQ(::symlink(engine->local().path.c_str(), "/run/clamav/clamd.ctl"), 0);
  const struct {
    const char* tag;
    std::vector<std::string> env;
    const char* advice;
  } cases[] = {
      {"fildes", {"VIRUSSCAN_CLAMD=" + engine->local().path, "VIRUSSCAN_CLAMD_CONF=" + engine->configFile()},
       "Add the line \"AlertExceedsMax yes\""},
      // Over TCP it is a remote engine: its setting is on its own machine.
      {"instream", {"VIRUSSCAN_CLAMD=" + engine->tcp().text(), "VIRUSSCAN_CLAMD_CONF=" + engine->configFile()},
       "on the machine it runs on, needs the line \"AlertExceedsMax yes\""},
      {"debian-socket", {}, "Add the line \"AlertExceedsMax yes\""},  // /etc/clamav/clamd.conf as installed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    // A home of its own for each service: the one before may still be
    // ending, with its instance lock, when the next one starts.
    const std::string home = home_ + "-" + c.tag;
    MakeHome(home);
    Daemon daemon(home, std::nullopt, {}, DaemonSetup{.env = c.env, .wrapper = {}, .waitFor = {}, .exe = {}});
    const std::string member = home + "/Downloads/" + c.tag + "-member.zip";
    const std::string bomb = home + "/Downloads/" + c.tag + "-120M.zip";
    ASSERT_TRUE(clamd::testing::WriteZip(member, {{"video.bin", 30ull << 20, Marker()}}));
    std::vector<clamd::testing::ZipMember> parts;
    for (int i = 0; i < 5; ++i) parts.push_back({"part" + std::to_string(i), 24ull << 20, i == 4 ? Marker() : ""});
    ASSERT_TRUE(clamd::testing::WriteZip(bomb, parts));
    for (const std::string& file : {member, bomb}) {
      EXPECT_TRUE(daemon.WaitForOutput(ReportText(file, 1))) << file << "; output:\n" << daemon.Output();
      EXPECT_FALSE(Exists(file));
    }
    EXPECT_TRUE(daemon.WaitForErrors(c.advice)) << daemon.Errors();
    EXPECT_TRUE(AnyNotice("Warning: Virus Scanner Setting Missing")) << DescribeNotices(ReadNotices());
  }
}

TEST_F(EngineE2e, HostileNamesReachTheEngineAsDescriptors) {
  VS_E2E_ENTER_SANDBOX();
  auto engine = NamedSystemEngine();
  ASSERT_TRUE(engine->ok());
  Daemon daemon(home_);
  const std::vector<std::string> names = {"new\nline", "-rf", "bad\xff\xfe", " --move=x", "a b\tc"};
  for (const std::string& name : names) {
    WriteFile(downloads_ + "/" + name + ".clean", "fine\n");
    WriteFile(downloads_ + "/" + name + ".bad", infected_);
    WriteFile(downloads_ + "/" + name + ".only", engineOnly_);
  }
  for (const std::string& name : names) {
    const std::string base = downloads_ + "/" + name;
    SCOPED_TRACE(output::ToValidUtf8(name));
    EXPECT_TRUE(daemon.WaitForOutput(ReportText(output::EscapeForReport(base + ".clean"), 0))) << daemon.Output();
    EXPECT_TRUE(daemon.WaitForOutput(ReportText(output::EscapeForReport(base + ".bad"), 1))) << daemon.Output();
    EXPECT_TRUE(daemon.WaitForOutput(ReportText(output::EscapeForReport(base + ".only"), 1))) << daemon.Output();
    EXPECT_TRUE(Exists(base + ".clean"));
    EXPECT_FALSE(Exists(base + ".bad"));
    EXPECT_EQ(ReadFile(std::string(kQuarantine) + "/" + name + ".bad"), infected_);
    EXPECT_EQ(ReadFile(std::string(kQuarantine) + "/" + name + ".only"), engineOnly_);
  }
}

TEST_F(EngineE2e, ATcpEngineStreamsAndLeavesWhatPassesItsLimitToClamscan) {
  VS_E2E_ENTER_SANDBOX();
  auto engine = SystemEngine({.tcp = true, .extraConfig = "StreamMaxLength 1M\n"});
  ASSERT_TRUE(engine->ok());
  ::setenv("VIRUSSCAN_CLAMD", engine->tcp().text().c_str(), 1);
  ::setenv("VIRUSSCAN_CLAMD_CONF", engine->configFile().c_str(), 1);
  MakeHome(home_);
  Daemon daemon(home_);
  const std::string pad(2 << 20, 'p');  // past the stream limit
  const std::string small = downloads_ + "/small.bin";
  const std::string smallOnly = downloads_ + "/small-only.bin";
  const std::string big = downloads_ + "/big.bin";
  const std::string bigOnly = downloads_ + "/big-only.bin";
  WriteFile(small, infected_);
  WriteFile(smallOnly, engineOnly_);
  WriteFile(big, pad + infected_);
  WriteFile(bigOnly, pad + engineOnly_);
  // The engine judges the small ones; clamscan alone the big ones, so the
  // marker only the engine knows goes unseen there instead of "OK".
  for (const auto& [file, count] : {std::pair{small, 1}, std::pair{smallOnly, 1}, std::pair{big, 1},
                                    std::pair{bigOnly, 0}}) {
    EXPECT_TRUE(daemon.WaitForOutput(ReportText(file, count))) << file << "; output:\n" << daemon.Output();
  }
  EXPECT_FALSE(Exists(small));
  EXPECT_FALSE(Exists(smallOnly));
  EXPECT_FALSE(Exists(big));
  EXPECT_TRUE(Exists(bigOnly));
}

TEST_F(EngineE2e, AFileWhoseEngineDiesDuringItsScanIsJudgedByClamscan) {
  VS_E2E_ENTER_SANDBOX();
  auto engine = NamedSystemEngine();
  ASSERT_TRUE(engine->ok());
  Daemon daemon(home_);
  // Stopped, the engine takes the connection and never answers: the scan is
  // in its hands when it dies.
  ASSERT_EQ(::kill(engine->pid(), SIGSTOP), 0);
  const std::string first = downloads_ + "/first.bin";
  WriteFile(first, infected_);
  ASSERT_TRUE(WaitUntil([&] { return PendingConnections(engine->local().path) == 1; }))
      << "the service never asked the engine";
  engine->Kill();
  // The engine's failure is not the file's: clamscan judges it, and moves it.
  EXPECT_TRUE(daemon.WaitForOutput(ReportText(first, 1))) << daemon.Output();
  EXPECT_FALSE(Exists(first));
  EXPECT_EQ(daemon.Output().find("no verdict"), std::string::npos) << daemon.Output();
  EXPECT_TRUE(daemon.WaitForErrors("clamd " + engine->local().path + ": connection closed without a reply"))
      << daemon.Errors();
  const std::string next = downloads_ + "/next.bin";
  WriteFile(next, infected_);
  EXPECT_TRUE(daemon.WaitForOutput(ReportText(next, 1))) << daemon.Output();
  EXPECT_FALSE(Exists(next));
  EXPECT_TRUE(daemon.Running());
}

TEST_F(EngineE2e, ABacklogStartsThePrivateEngineWhichLeavesWhenIdle) {
  VS_E2E_ENTER_SANDBOX();
  ::setenv("VIRUSSCAN_CLAMD_IDLE", "2", 1);
  ::setenv("XDG_RUNTIME_DIR", "/run/vs-e2e-user", 1);
  ASSERT_EQ(::mkdir("/run/vs-e2e-user", 0700), 0);
  MakeHome(home_);
  Daemon daemon(home_);
  std::vector<std::string> files;
  for (int i = 0; i < 8; ++i) {
    files.push_back(downloads_ + "/photo" + std::to_string(i) + ".jpg");
    WriteFile(files.back(), i == 5 ? infected_ : "jpeg " + std::to_string(i) + "\n");
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_TRUE(daemon.WaitForOutput(ReportText(files[i], i == 5 ? 1 : 0))) << daemon.Output();
  }
  EXPECT_FALSE(Exists(files[5]));
  EXPECT_EQ(ReadFile(std::string(kQuarantine) + "/photo5.jpg"), infected_);
  // The private engine judged them: its configuration and log are in the
  // user's runtime folder, its one finding logged.
  const std::string dir = "/run/vs-e2e-user/virusscan";
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(Exists(dir + "/clamd.conf"));
  const std::string log = ReadFile(dir + "/clamd.log").value_or("");
  EXPECT_NE(log.find("FOUND"), std::string::npos) << log;
  // Gone after its idle time; the service goes on without it (a file
  // outside Downloads warms nothing up).
  EXPECT_TRUE(WaitUntil([] { return ClamdProcesses().empty(); })) << "clamd still runs";
  const std::string later = documents_ + "/later.txt";
  WriteFile(later, "fine\n");
  EXPECT_TRUE(daemon.WaitForOutput(ReportText(later, 0))) << daemon.Output();
  EXPECT_TRUE(ClamdProcesses().empty());
  // A download arriving brings the engine back before it settles.
  const std::string download = downloads_ + "/new.txt";
  WriteFile(download, "fresh\n");
  EXPECT_TRUE(WaitUntil([] { return !ClamdProcesses().empty(); })) << daemon.Output();
  EXPECT_TRUE(daemon.WaitForOutput(ReportText(download, 0))) << daemon.Output();
}

TEST_F(EngineE2e, ThePrivateEngineEndsWithAKilledService) {
  VS_E2E_ENTER_SANDBOX();
  MakeHome(home_);
  Daemon daemon(home_);
  std::vector<std::string> files;
  for (int i = 0; i < 4; ++i) {
    files.push_back(downloads_ + "/page" + std::to_string(i) + ".html");
    WriteFile(files.back(), "<p>" + std::to_string(i) + "</p>\n");
  }
  for (const std::string& file : files) {
    EXPECT_TRUE(daemon.WaitForOutput(ReportText(file, 0))) << daemon.Output();
  }
  ASSERT_FALSE(ClamdProcesses().empty()) << "no private engine was started";
  daemon.Stop();  // SIGKILL: no chance to stop the engine itself
  EXPECT_TRUE(WaitUntil([] { return ClamdProcesses().empty(); })) << "clamd outlived the service";
}

// HOST:PORT whose name never resolves: the sandbox's resolver asks a DNS
// peer of the test's own that reads and never answers (30 s a try). The
// resolution is bounded like every other wait: the service starts, says
// so, and clamscan judges.
TEST_F(EngineE2e, ANameThatNeverResolvesCostsTheConnectTimeOutNotTheResolversRetries) {
  VS_E2E_ENTER_SANDBOX();
  const int dns = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(53);
  ASSERT_EQ(::inet_pton(AF_INET, "127.77.3.9", &at.sin_addr), 1);
  ASSERT_EQ(::bind(dns, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
  (void)::unlink("/etc/resolv.conf");  // often a link into /run
  WriteFile("/etc/resolv.conf", "nameserver 127.77.3.9\noptions timeout:30 attempts:2\n");
  ::setenv("VIRUSSCAN_CLAMD", "engine.vs-e2e.example:3310", 1);
  MakeHome(home_);
  Daemon daemon(home_);
  EXPECT_TRUE(daemon.WaitForErrors("clamd engine.vs-e2e.example:3310: resolve the name within 2000 ms"))
      << daemon.Errors();
  const std::string file = downloads_ + "/setup.exe";
  WriteFile(file, infected_);
  EXPECT_TRUE(daemon.WaitForOutput(ReportText(file, 1))) << daemon.Output() << daemon.Errors();
  EXPECT_FALSE(Exists(file));
  ::close(dns);
}

}  // namespace
}  // namespace vs::e2e
