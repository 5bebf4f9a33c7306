// The private engine's configuration text, read back by our own parser and
// by ClamAV's (clamconf), so that what the engine runs with is what the
// service assumes of it.
#include "engine/private_clamd.h"

#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/temp_dir.h"
#include "clamd/limits.h"
#include "process/process.h"
#include "test_support/test_util.h"

namespace vs::engine {
namespace {

using test_support::WriteFile;

// A folder name with what a shell or a parser might take for syntax: a
// space, a comment sign, quotes.
constexpr char kOddName[] = "run dir #1 \"q\" 'a'";

// Writes the private engine's configuration for `run` and `db` to `path`.
::testing::AssertionResult WriteConfig(const std::string& path, const std::string& run, const std::string& db) {
  const Result<std::string> text = PrivateConfig(run, db);
  if (!text) return ::testing::AssertionFailure() << text.error().message();
  WriteFile(path, *text);
  return ::testing::AssertionSuccess();
}

// The service decides which files the engine scanned whole from
// kPrivateLimits; the configuration must give the engine exactly those, and
// the alert that turns a skipped file into a finding instead of "OK".
TEST(PrivateConfig, OurParserReadsBackTheLimitsAndDatabase) {
  TempDir dir;
  const std::string run = dir / kOddName;
  const std::string db = dir / "signatures here";
  ASSERT_TRUE(WriteConfig(dir / "clamd.conf", run, db));
  const Result<clamd::EngineConfig> config = clamd::ReadEngineConfig(dir / "clamd.conf");
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->limits, kPrivateLimits);
  EXPECT_TRUE(config->limits.alertExceedsMax);
  EXPECT_EQ(config->databaseDir, db);
}

// Returns clamconf's report of the clamd.conf in `dir` as name -> value
// ("disabled" for an unset one), with its standard error in `err`.
std::map<std::string, std::string> ClamconfSettings(const std::string& dir, std::string& err) {
  std::map<std::string, std::string> settings;
  Result<process::Child> child =
      process::Start({"/usr/bin/clamconf", "-c", dir}, {.pipeStdout = true, .pipeStderr = true});
  if (!child) {
    err = child.error().message();
    return settings;
  }
  const process::Output output = process::ReadOutputs(child->stdoutFd(), child->stderrFd());
  (void)child->Wait();
  err = output.err;
  // Lines read `Name = "value"` or `Name disabled`, up to the next section.
  const std::string section = "Config file: clamd.conf\n-----------------------\n";
  const std::size_t start = output.out.find(section);
  if (start == std::string::npos) return settings;
  std::istringstream lines(output.out.substr(start + section.size()));
  for (std::string line; std::getline(lines, line) && !line.empty();) {
    if (const std::size_t eq = line.find(" = \""); eq != std::string::npos && line.back() == '"') {
      settings[line.substr(0, eq)] = line.substr(eq + 4, line.size() - eq - 5);
    } else if (const std::size_t sp = line.rfind(" disabled"); sp != std::string::npos) {
      settings[line.substr(0, sp)] = "disabled";
    }
  }
  return settings;
}

// ClamAV's own parser (clamconf comes with clamd): every line is a directive it knows, with the value we
// meant, even in folders with odd names; the engine listens on the private
// socket only (mode 600, no TCP), in the foreground, without a second
// database during a reload.
TEST(PrivateConfig, ClamavReadsEveryDirectiveAsMeant) {
  TempDir dir;
  const std::string run = dir / kOddName;
  const std::string db = dir / "signatures #2";
  ASSERT_TRUE(WriteConfig(dir / "clamd.conf", run, db));
  std::string err;
  const std::map<std::string, std::string> got = ClamconfSettings(dir.path(), err);
  EXPECT_EQ(err.find("ERROR"), std::string::npos) << err;
  const std::map<std::string, std::string> want = {
      {"LocalSocket", run + "/clamd.sock"},
      {"LocalSocketMode", "600"},
      {"TCPSocket", "disabled"},
      {"TCPAddr", "disabled"},
      {"Foreground", "yes"},
      {"DatabaseDirectory", db},
      {"LogFile", run + "/clamd.log"},
      {"MaxFileSize", std::to_string(kPrivateLimits.maxFileSize)},
      {"MaxScanSize", std::to_string(kPrivateLimits.maxScanSize)},
      {"StreamMaxLength", std::to_string(kPrivateLimits.streamMaxLength)},
      {"AlertExceedsMax", "yes"},
      {"ConcurrentDatabaseReload", "disabled"},
      {"MaxThreads", "2"},
  };
  for (const auto& [name, value] : want) {
    const auto it = got.find(name);
    ASSERT_NE(it, got.end()) << name << " missing from clamconf's report; stderr: " << err;
    EXPECT_EQ(it->second, value) << name;
  }
}

// A folder name that a line of the configuration cannot hold as it is
// (a line break would add a directive, say a TCP socket open to every
// host; clamd trims blanks at the ends) is refused, never written.
TEST(PrivateConfig, RefusesFolderNamesThatWouldChangeTheDirectives) {
  const std::string good = "/run/user/1000/virusscan";
  const struct {
    std::string dir, db;
  } cases[] = {
      {"/tmp/x\nTCPSocket 3310\nLocalSocketMode 666\n#", "/var/lib/clamav"},
      {good, "/var/lib/clamav\nTCPSocket 3310"},
      {"/tmp/x\rTCPSocket 3310", "/var/lib/clamav"},
      {good, "/var/lib/clamav "},
      {good, " /var/lib/clamav"},
      {"/tmp/tab\there", "/var/lib/clamav"},
      {good, ""},
  };
  for (const auto& c : cases) {
    const Result<std::string> text = PrivateConfig(c.dir, c.db);
    ASSERT_FALSE(text) << c.dir << " | " << c.db;
    EXPECT_EQ(text.error().message().find('\n'), std::string::npos) << text.error().message();
  }
  EXPECT_TRUE(PrivateConfig(good, "/var/lib/clamav"));
}

}  // namespace
}  // namespace vs::engine
