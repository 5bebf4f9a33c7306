// End to end: an engine is trusted on what it answers, not on a file. The
// real virusscand in the sandbox, with a clamd of the test's own: as
// Debian's clamav-daemon (Debian's shipped values in the sandbox's own
// /etc/clamav/clamd.conf), and as the shared engine of an organisation,
// reached over TCP from a desktop with no clamd configuration at all.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "clamd/test_engine.h"
#include "e2e/harness.h"

namespace vs::e2e {
namespace {

class TrustE2e : public ServiceTest {
 protected:
  // A zip of 30 KB whose one member of 30 MB (past Debian's MaxFileSize
  // 25M) ends in the sandbox's marker: clamd as Debian ships it stops inside
  // and answers OK, clamscan (100 MB a file) finds it.
  std::string BigMemberZip(const std::string& path) {
    EXPECT_TRUE(clamd::testing::WriteZip(path, {{"video.bin", 30ull << 20, Marker()}}));
    return path;
  }
  // infected_ is known to both clamscan and the engine; this only to the engine.
  const std::string engineOnly_ = std::string("payload\n") + clamd::testing::kMarker + "\n";
};

// The user follows the advice halfway: "AlertExceedsMax yes" goes into
// /etc/clamav/clamd.conf, clamd is not restarted. The service reads the file
// again, but the engine still does not alert, and its OK for the archive is
// never taken as clean.
TEST_F(TrustE2e, AConfigurationEditedButNotRestartedNeverMakesTheArchiveClean) {
  VS_E2E_ENTER_SANDBOX();
  clamd::testing::TestEngine engine({.debian = true, .copyDatabaseFrom = "/var/lib/clamav"});
  ASSERT_TRUE(engine.ok()) << engine.failure();
  // /var/run is the sandbox's own /run: stand in for clamav-daemon there,
  // with its configuration where Debian keeps it (the sandbox's copy).
  ASSERT_EQ(::mkdir("/run/clamav", 0755), 0);
  ASSERT_EQ(::symlink(engine.local().path.c_str(), "/run/clamav/clamd.ctl"), 0);
  const std::string conf = "/etc/clamav/clamd.conf";
  ASSERT_EQ(::mkdir("/etc/clamav", 0755) == 0 || errno == EEXIST, true);
  WriteFile(conf, ReadFile(engine.configFile()).value_or(""));
  MakeHome(home_);
  Daemon daemon(home_);
  const std::string before = BigMemberZip(downloads_ + "/before.zip");
  EXPECT_TRUE(daemon.WaitForOutput(ReportText(before, 1))) << daemon.Output();
  EXPECT_TRUE(daemon.WaitForErrors("Add the line \"AlertExceedsMax yes\" to " + conf)) << daemon.Errors();

  { std::ofstream(conf, std::ios::app) << "AlertExceedsMax yes\n"; }
  const std::string after = BigMemberZip(downloads_ + "/after.zip");
  EXPECT_TRUE(daemon.WaitForOutput(ReportText(after, 1))) << daemon.Output();
  EXPECT_FALSE(Exists(after));
  EXPECT_EQ(daemon.Output().find("Infected files: 0"), std::string::npos) << daemon.Output();
  EXPECT_TRUE(daemon.WaitForErrors(conf + " says \"AlertExceedsMax yes\", so clamd was not restarted since"))
      << daemon.Errors();
}

// A desktop that uses a shared engine has no clamd configuration of its
// own. The engine over TCP proves itself and judges every file, a backlog
// included: no private engine starts, and its finding is quarantined.
TEST_F(TrustE2e, ARemoteEngineThatAlertsNeedsNothingOnThisMachine) {
  VS_E2E_ENTER_SANDBOX();
  clamd::testing::TestEngine engine(
      {.tcp = true, .extraConfig = "AlertExceedsMax yes\nLogClean yes\n", .copyDatabaseFrom = "/var/lib/clamav"});
  ASSERT_TRUE(engine.ok()) << engine.failure();
  ASSERT_EQ(::unlink("/etc/clamav/clamd.conf") == 0 || errno == ENOENT, true);
  ASSERT_EQ(::mkdir("/run/vs-e2e-user", 0700), 0);
  MakeHome(home_);
  Daemon daemon(home_, std::nullopt, {},
                DaemonSetup{.env = {"VIRUSSCAN_CLAMD=" + engine.tcp().text(), "XDG_RUNTIME_DIR=/run/vs-e2e-user"},
                            .wrapper = {},
                            .waitFor = {},
                            .exe = {}});
  std::vector<std::string> clean;
  for (int i = 0; i < 6; ++i) {
    clean.push_back(downloads_ + "/page" + std::to_string(i) + ".html");
    WriteFile(clean.back(), "<p>" + std::to_string(i) + "</p>\n");
  }
  const std::string onlyEngine = downloads_ + "/only-engine.bin";
  WriteFile(onlyEngine, engineOnly_);
  for (const std::string& file : clean) {
    EXPECT_TRUE(daemon.WaitForOutput(ReportText(file, 0))) << daemon.Output();
  }
  EXPECT_TRUE(daemon.WaitForOutput(ReportText(onlyEngine, 1))) << daemon.Output();
  EXPECT_FALSE(Exists(onlyEngine));
  EXPECT_EQ(ReadFile(std::string(kQuarantine) + "/only-engine.bin"), engineOnly_);
  EXPECT_EQ(ClamdProcesses(), std::vector<pid_t>{engine.pid()});
  EXPECT_FALSE(Exists("/run/vs-e2e-user/virusscan/clamd.conf")) << "a private engine was set up";
  EXPECT_EQ(daemon.Errors().find("does not alert"), std::string::npos) << daemon.Errors();
  // Every clean file was the engine's: it logged each OK, and the probe's
  // limit finding before them.
  const std::string log = ReadFile(engine.dir() + "/clamd.log").value_or("");
  EXPECT_NE(log.find("Heuristics.Limits.Exceeded"), std::string::npos) << log;
  std::size_t oks = 0;
  for (std::size_t at = 0; (at = log.find(": OK", at)) != std::string::npos; ++at) ++oks;
  EXPECT_EQ(oks, clean.size()) << log;
}

// A remote engine configured as Debian ships clamd does not alert: its OK
// is judged again (here by clamscan, which finds the marker), and the advice
// speaks of the remote engine, never of this machine's files.
TEST_F(TrustE2e, ARemoteEngineThatDoesNotAlertIsJudgedAgain) {
  VS_E2E_ENTER_SANDBOX();
  clamd::testing::TestEngine engine({.tcp = true, .debian = true, .copyDatabaseFrom = "/var/lib/clamav"});
  ASSERT_TRUE(engine.ok()) << engine.failure();
  ASSERT_EQ(::unlink("/etc/clamav/clamd.conf") == 0 || errno == ENOENT, true);
  MakeHome(home_);
  Daemon daemon(home_, std::nullopt, {},
                DaemonSetup{.env = {"VIRUSSCAN_CLAMD=" + engine.tcp().text()}, .wrapper = {}, .waitFor = {}, .exe = {}});
  const std::string zip = BigMemberZip(downloads_ + "/member.zip");
  EXPECT_TRUE(daemon.WaitForOutput(ReportText(zip, 1))) << daemon.Output();
  EXPECT_FALSE(Exists(zip));
  EXPECT_TRUE(daemon.WaitForErrors("the remote clamd " + engine.tcp().text() + " does not alert on its limits"))
      << daemon.Errors();
  EXPECT_NE(daemon.Errors().find("on the machine it runs on"), std::string::npos) << daemon.Errors();
  EXPECT_EQ(daemon.Errors().find("/etc/clamav"), std::string::npos) << daemon.Errors();
  EXPECT_EQ(daemon.Errors().find("systemctl"), std::string::npos) << daemon.Errors();
}

}  // namespace
}  // namespace vs::e2e
