// The alert probe against real clamd processes of the test's own: with
// clamd's own defaults and with the values of Debian's shipped clamd.conf,
// each with and without AlertExceedsMax, and with one limit raised past what
// the probe holds, so that each of its two parts is seen to work alone. And
// the archive itself, read back by another zip reader (Python's), so that a
// fault of our writer cannot pass for an engine that does not alert.
#include "clamd/alert_probe.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "clamd/test_engine.h"
#include "process/process.h"

namespace vs::clamd {
namespace {

struct ProbeCase {
  const char* name;
  bool debian;        // Debian's shipped values (MaxRecursion 16, MaxFiles 10000)
  const char* extra;  // further lines
  ProbeAnswer want;
  const char* limit;  // the limit finding's last part, when it alerts
};

TEST(AlertProbe, OnlyAnEngineThatAlertsAnswersWithALimitFinding) {
  const ProbeCase cases[] = {
      {"defaults_with_the_alert", false, "AlertExceedsMax yes\n", ProbeAnswer::kAlerts, "MaxRecursion"},
      {"debian_with_the_alert", true, "AlertExceedsMax yes\n", ProbeAnswer::kAlerts, "MaxRecursion"},
      {"defaults", false, "", ProbeAnswer::kSilent, nullptr},
      {"debian_as_shipped", true, "", ProbeAnswer::kSilent, nullptr},
      {"recursion_raised", false, "AlertExceedsMax yes\nMaxRecursion 100\n", ProbeAnswer::kAlerts, "MaxFiles"},
      {"both_raised", false, "AlertExceedsMax yes\nMaxRecursion 100\nMaxFiles 20000\n", ProbeAnswer::kSilent,
       nullptr},
  };
  for (const ProbeCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestEngine engine({.tcp = true, .debian = c.debian, .extraConfig = c.extra});
    ASSERT_TRUE(engine.ok()) << engine.failure();
    for (const Address& address : {engine.local(), engine.tcp()}) {
      Result<Connection> conn = Connect(address);
      ASSERT_TRUE(conn) << conn.error().message();
      const Result<ScanReply> reply = conn->ScanBytes(AlertProbe());
      ASSERT_TRUE(reply) << reply.error().message();
      EXPECT_EQ(JudgeProbe(*reply), c.want) << reply->signature;
      if (c.limit) { EXPECT_EQ(reply->signature, std::string("Heuristics.Limits.Exceeded.") + c.limit); }
    }
  }
}

TEST(AlertProbe, IsSmallAndTheSameBytesEveryTime) {
  const std::string& probe = AlertProbe();
  EXPECT_LT(probe.size(), 400u * 1024) << probe.size();
  EXPECT_EQ(&AlertProbe(), &probe);
  // No signature text is needed, and the test database's marker is absent.
  EXPECT_EQ(probe.find(testing::kMarker), std::string::npos);
}

TEST(AlertProbe, AnotherZipReaderFindsEveryLevelAndMember) {
  const std::string dir = testing::MakeTempDir();
  ASSERT_FALSE(dir.empty());
  const std::string path = dir + "/probe.zip";
  std::ofstream(path, std::ios::binary) << AlertProbe();
  // testzip() checks every member's CRC; the script prints the depth of the
  // nesting and the count of members.
  Result<process::Child> child = process::Start(
      {"python3", "-c",
       "import io, sys, zipfile\n"
       "outer = zipfile.ZipFile(sys.argv[1])\n"
       "assert outer.testzip() is None\n"
       "members = zipfile.ZipFile(io.BytesIO(outer.read('members.zip')))\n"
       "assert members.testzip() is None\n"
       "z, depth = zipfile.ZipFile(io.BytesIO(outer.read('nested.zip'))), 1\n"
       "while z.namelist()[0].endswith('.zip'):\n"
       "    z, depth = zipfile.ZipFile(io.BytesIO(z.read(z.namelist()[0]))), depth + 1\n"
       "print(depth, len(members.namelist()), z.read('probe.txt').decode().strip())\n",
       path},
      {.pipeStdout = true, .pipeStderr = true});
  ASSERT_TRUE(child) << child.error().message();
  const process::Output out = process::ReadOutputs(child->stdoutFd(), child->stderrFd());
  const Result<process::ExitStatus> status = child->Wait();
  ASSERT_TRUE(status && status->success()) << out.err;
  EXPECT_EQ(out.out, std::to_string(kProbeDepth) + " " + std::to_string(kProbeMembers) +
                         " virusscan alert probe: nothing of interest in here\n");
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace vs::clamd
