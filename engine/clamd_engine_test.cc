// The clamd engine against a real clamd of the test's own. The scan command
// is a recording stand-in here: these tests are about which files the
// engine hands to it and what it makes of its answer; the real command is
// covered by its own tests and end to end.
#include "engine/test_file.h"
#include "engine/clamd_engine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "clamd/alert_probe.h"
#include "clamd/test_engine.h"
#include "test_support/test_util.h"

namespace vs::engine {
namespace {

using clamd::testing::kMarker;
using vs::TempDir;
using test_support::WriteFile;

// Records the files it is given and answers with a preset outcome.
class RecordingCommand final : public ScanEngine {
 public:
  Outcome Scan(const FileToScan& file) override {
    files.push_back(file.path);
    return answer;
  }
  Outcome Quarantine(const FileToScan& file) override {
    moves.push_back(file.path);
    // The descriptor handed over must be the file that was judged.
    struct stat a {}, b {};
    judgedWasFile.push_back(::fstat(file.fd, &a) == 0 && ::stat(file.path.c_str(), &b) == 0 &&
                            a.st_dev == b.st_dev && a.st_ino == b.st_ino);
    return answer;
  }
  std::vector<bool> judgedWasFile;
  std::vector<std::string> moves;
  std::vector<std::string> files;
  Outcome answer;
};

Outcome Infected(bool moved, std::string signature = {}) {
  Outcome o;
  o.verdict = Verdict::kInfected;
  o.infected = 1;
  o.moved = moved;
  o.signature = std::move(signature);
  return o;
}

Outcome Clean() {
  Outcome o;
  o.verdict = Verdict::kClean;
  return o;
}

class ClamdEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    engine_ = new clamd::testing::TestEngine(
        {.tcp = true, .extraConfig = "StreamMaxLength 1M\nMaxFileSize 2M\nAlertExceedsMax yes\n"});
  }
  static void TearDownTestSuite() {
    delete engine_;
    engine_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(engine_->ok()) << engine_->failure();
    Result<clamd::Connection> conn = clamd::Connect(engine_->local());
    ASSERT_TRUE(conn);
    const Result<clamd::ScanReply> probe = conn->ScanBytes(clamd::AlertProbe());
    ASSERT_TRUE(probe && clamd::JudgeProbe(*probe) == clamd::ProbeAnswer::kAlerts);
  }

  // The suite's engine alerts on its limits (it answers the alert probe so),
  // so its OK counts as clean.
  static constexpr clamd::Limits kLimits = {.maxFileSize = 25ull << 20,
                                            .maxScanSize = 100ull << 20,
                                            .streamMaxLength = 25ull << 20};
  std::unique_ptr<ClamdEngine> Make(clamd::Address address, clamd::Limits limits = kLimits) {
    auto engine =
        std::make_unique<ClamdEngine>(ClamdEngineOptions{.address = std::move(address), .limits = limits, .timeouts = {}},
                                      command_);
    engine->SetTrusted(true);
    return engine;
  }

  static clamd::testing::TestEngine* engine_;
  TempDir dir_;
  std::shared_ptr<RecordingCommand> command_ = std::make_shared<RecordingCommand>();
  const std::string infected_ = std::string("x\n") + kMarker + "\n";
};
clamd::testing::TestEngine* ClamdEngineTest::engine_ = nullptr;

struct VerdictCase {
  const char* name;
  bool infected;
  Outcome command;  // what the confirming scan says
  Outcome want;
  bool commandRuns;  // the command's moving pass
};

TEST_F(ClamdEngineTest, VerdictsThroughBothTransports) {
  Outcome failed;
  failed.failure = "exit status 2";
  const std::string sig = clamd::testing::kMarkerSignature;
  const VerdictCase cases[] = {
      {"clean", false, Clean(), Clean(), false},
      {"found_and_moved", true, Infected(true), Infected(true, sig), true},
      {"found_moved_named", true, Infected(true, "Other.Name"), Infected(true, "Other.Name"), true},
      {"found_command_disagrees", true, Clean(), Infected(false, sig), true},
      {"found_command_fails", true, failed, Infected(false, sig), true},
  };
  for (const bool tcp : {false, true}) {
    for (const VerdictCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (tcp ? " over TCP" : " over the local socket"));
      const std::string file = dir_ / (std::string(c.name) + (tcp ? ".tcp" : ".local"));
      WriteFile(file, c.infected ? infected_ : "harmless\n");
      command_->files.clear();
      command_->moves.clear();
      command_->answer = c.command;
      auto engine = Make(tcp ? engine_->tcp() : engine_->local());
      EXPECT_EQ(ScanPath(*engine, file), c.want);
      EXPECT_TRUE(command_->files.empty());  // the engine looked; the command only moves
      EXPECT_EQ(command_->moves.size(), c.commandRuns ? 1u : 0u);
      if (c.commandRuns) { EXPECT_EQ(command_->judgedWasFile, std::vector<bool>{true}); }
      command_->judgedWasFile.clear();
    }
  }
}

TEST_F(ClamdEngineTest, WhatTheEngineCannotJudgeWholeGoesToTheCommand) {
  WriteFile(dir_ / "over-our-limit", std::string(2048, 'a'));
  WriteFile(dir_ / "over-its-limit", std::string((2 << 20) + 1, 'b'));  // MaxFileSize 2M there
  WriteFile(dir_ / "over-stream", std::string((1 << 20) + 1, 'c'));
  WriteFile(dir_ / "over-its-stream", std::string((1 << 20) + 1, 'd'));  // StreamMaxLength 1M there
  clamd::Limits small = clamd::kCautiousLimits;
  small.maxFileSize = 1024;
  const struct {
    const char* name;
    clamd::Address address;
    clamd::Limits limits;
  } cases[] = {
      {"over-our-limit", engine_->local(), small},
      // Believing the engine's limit larger than it is: the engine says so.
      {"over-its-limit", engine_->local(), {.maxFileSize = 8 << 20, .maxScanSize = 8 << 20,
                                           .streamMaxLength = 8 << 20}},
      {"over-stream", engine_->tcp(), {.maxFileSize = 8 << 20, .maxScanSize = 8 << 20,
                                      .streamMaxLength = 1 << 20}},
      // Believing its stream limit larger than it is: it refuses the stream.
      {"over-its-stream", engine_->tcp(), {.maxFileSize = 8 << 20, .maxScanSize = 8 << 20,
                                          .streamMaxLength = 8 << 20}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    command_->files.clear();
    command_->answer = Clean();
    auto engine = Make(c.address, c.limits);
    EXPECT_EQ(ScanPath(*engine, dir_ / c.name), Clean());
    EXPECT_EQ(command_->files, std::vector<std::string>{dir_ / c.name});
    EXPECT_FALSE(engine->lastUnreachable());
  }
}

TEST_F(ClamdEngineTest, AnUnreachableEngineLeavesTheFileToTheCommand) {
  WriteFile(dir_ / "f", infected_);
  command_->answer = Infected(true);
  auto engine = Make({.path = dir_ / "no-such.sock"});
  EXPECT_EQ(ScanPath(*engine, dir_ / "f"), Infected(true));
  EXPECT_TRUE(engine->lastUnreachable());
  EXPECT_EQ(command_->files.size(), 1u);
}

TEST(ClamdEngineFailure, ASilentEngineFailsTheScanAndAGoneOneLeavesTheNext) {
  clamd::testing::TestEngine engine;
  ASSERT_TRUE(engine.ok()) << engine.failure();
  TempDir dir;
  WriteFile(dir / "f", "content\n");
  auto command = std::make_shared<RecordingCommand>();
  // Stopped, the engine still accepts the connection (the kernel queues it)
  // and then never answers: the reply time-out ends the scan.
  ASSERT_EQ(::kill(engine.pid(), SIGSTOP), 0);
  ClamdEngine client({.address = engine.local(),
                      .limits = clamd::kCautiousLimits,
                      .timeouts = {.reply = std::chrono::milliseconds(300)}},
                     command);
  const Outcome out = ScanPath(client, dir / "f");
  EXPECT_EQ(out.verdict, Verdict::kFailed);
  EXPECT_EQ(out.failure, "no verdict");
  EXPECT_NE(out.detail.find("clamd " + engine.local().path + ": no reply within 300 ms"), std::string::npos)
      << out.detail;
  EXPECT_TRUE(command->files.empty());
  engine.Kill();
  command->answer = Clean();
  EXPECT_EQ(ScanPath(client, dir / "f"), Clean());
  EXPECT_TRUE(client.lastUnreachable());
  EXPECT_EQ(command->files.size(), 1u);
}

}  // namespace
}  // namespace vs::engine
