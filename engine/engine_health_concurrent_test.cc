// A broken or silent engine must not hold scanning hostage: after a failure
// of the engine's own, the file goes to the next engine and the engine is
// passed over until its probe; a wait is bounded by what the file needs; a
// private engine that hangs is ended and started again, a few times at most.
// Real clamd processes and misbehaving peers of the test's own (threads),
// hence the concurrent label. The scan command is a recording stand-in.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "clamd/test_engine.h"
#include "clamd/test_peer.h"
#include "engine/test_file.h"
#include "engine/engine_choice.h"
#include "test_support/test_util.h"

namespace vs::engine {
namespace {

using namespace std::chrono_literals;
using clamd::testing::TestPeer;
using vs::WaitUntil;
using test_support::WriteFile;

class Recorder final : public ScanEngine {
 public:
  Outcome Scan(const FileToScan& file) override {
    files.push_back(file.path);
    Outcome o;
    o.verdict = Verdict::kClean;
    return o;
  }
  std::vector<std::string> files;  // the scanning thread's
};

class EngineHealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir((dir_ / "db").c_str(), 0755), 0);
    WriteFile(config_, "DatabaseDirectory " + dir_ / "db" + "\n");
    WriteFile(a_, "first\n");
    WriteFile(b_, "second\n");
  }
  EngineChoiceOptions Options(const std::string& setting) {
    EngineChoiceOptions o;
    o.setting = setting;
    o.configFile = config_;
    o.debianSocket = dir_ / "no-debian.sock";
    o.privateEngine.databaseDir = dir_ / "db";
    o.privateEngine.runtimeDir = dir_ / "run";
    o.privateEngine.idle = 24h;
    o.timeouts.reply = 300ms;  // the ceiling of every scan's wait here (the probe has its own)
    o.health.firstProbe = 24h;
    o.messages.warn = [this](std::string_view text) { warnings_.emplace_back(text); };
    return o;
  }
  std::unique_ptr<ChoosingEngine> Make(EngineChoiceOptions o) {
    return std::make_unique<ChoosingEngine>(std::move(o), command_, [this](std::size_t) { return waiting_; });
  }

  TempDir dir_;
  const std::string config_ = dir_ / "clamd.conf";
  const std::string a_ = dir_ / "a.txt";
  const std::string b_ = dir_ / "b.txt";
  std::shared_ptr<Recorder> command_ = std::make_shared<Recorder>();
  std::size_t waiting_ = 0;
  std::vector<std::string> warnings_;
};

struct PeerCase {
  const char* name;
  TestPeer::Act act;
  std::string reply;
  const char* says;  // in the one warning
};

TEST_F(EngineHealthTest, AnEngineFaultSendsTheFileOnAndTheEngineIsPassedOver) {
  const PeerCase cases[] = {
      {"garbage", TestPeer::Act::kReply, std::string("\x01\xffzz\0", 5), "reply for another scan"},
      {"cut_off", TestPeer::Act::kReply, "fd[3]: O", "cut off"},
      {"empty", TestPeer::Act::kReply, std::string("\0", 1), "reply for another scan"},
      {"closed", TestPeer::Act::kClose, "", "closed without a reply"},
      {"another_request", TestPeer::Act::kReply, std::string("stream: OK\0", 11), "reply for another scan"},
      {"error", TestPeer::Act::kReply, std::string("fd[3]: lstat() failed. ERROR\0", 29), "engine error"},
      {"silent", TestPeer::Act::kSilent, "", "no reply within 300 ms"},
      {"drips", TestPeer::Act::kDrip, "fd[3]: " + std::string(100, 'A'), "no reply within 300 ms"},
  };
  for (const PeerCase& c : cases) {
    SCOPED_TRACE(c.name);
    // It passes the alert probe: what follows meets the misbehaviour.
    TestPeer peer(c.act, c.reply, /*answerPing=*/true, /*passProbe=*/true);
    warnings_.clear();
    command_->files.clear();
    auto engine = Make(Options(peer.address().path));
    EXPECT_EQ(ScanPath(*engine, a_).verdict, Verdict::kClean);  // the command's verdict
    EXPECT_EQ(ScanPath(*engine, b_).verdict, Verdict::kClean);
    EXPECT_EQ(command_->files, (std::vector<std::string>{a_, b_}));
    EXPECT_EQ(peer.probes(), 1);
    EXPECT_EQ(peer.scans(), 1);  // b was not put to it: it is unhealthy
    ASSERT_EQ(warnings_.size(), 1u);
    EXPECT_NE(warnings_[0].find(c.says), std::string::npos) << warnings_[0];
    EXPECT_NE(warnings_[0].find(peer.address().path), std::string::npos) << warnings_[0];
  }
}

// A real clamd, stopped: it accepts and never answers. One time-out (bounded
// by the file's needs, here the test's 300 ms ceiling) makes it unhealthy;
// once it runs again, its probe finds it answering.
TEST_F(EngineHealthTest, ASilentEngineCostsOneTimeOutAndIsProbedAgainLater) {
  clamd::testing::TestEngine system({.extraConfig = "AlertExceedsMax yes\n"});
  ASSERT_TRUE(system.ok()) << system.failure();
  EngineChoiceOptions o = Options(system.local().path);
  o.health.firstProbe = 1ms;
  auto engine = Make(std::move(o));
  EXPECT_EQ(ScanPath(*engine, b_).verdict, Verdict::kClean);  // proven and judged by the engine
  EXPECT_TRUE(command_->files.empty());
  ASSERT_EQ(::kill(system.pid(), SIGSTOP), 0);
  EXPECT_EQ(ScanPath(*engine, a_).verdict, Verdict::kClean);
  EXPECT_EQ(command_->files, std::vector<std::string>{a_});
  ASSERT_EQ(::kill(system.pid(), SIGCONT), 0);
  // The probe is due 1 ms later; the engine answers it and judges again.
  ASSERT_TRUE(WaitUntil([&] {
    const std::size_t before = command_->files.size();
    (void)ScanPath(*engine, b_);
    return command_->files.size() == before;
  }));
  EXPECT_NE(warnings_.back().find("answers again"), std::string::npos) << warnings_.back();
}

TEST(ScanReplyTimeout, GrowsWithTheFileAndStopsAtTheEnginesOwnLimit) {
  const clamd::Limits debian = clamd::kCautiousLimits;  // MaxScanTime 120 s
  clamd::Limits noLimit = debian;
  noLimit.maxScanTime = 0ms;
  const struct {
    const char* name;
    std::uint64_t bytes;
    clamd::Limits limits;
    std::chrono::milliseconds want;
  } cases[] = {
      {"small file", 100, debian, 5s},
      {"25 MiB", 25ull << 20, debian, 30s},
      {"past the engine's time limit", 1ull << 30, debian, 130s},  // its limit and a margin
      {"no limit there: the ceiling", 1ull << 30, noLimit, 180s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ScanReplyTimeout(c.bytes, c.limits, 180s), c.want);
  }
}

// The private engine, stopped with SIGSTOP, plays one that hangs: alive and
// silent. It is ended and a fresh one started for the next file; once it
// has hung more often than allowed, clamscan judges from then on.
TEST_F(EngineHealthTest, AHungPrivateEngineIsStartedAgainAFewTimesAtMost) {
  ASSERT_EQ(clamd::testing::ClamdMissing(), "");  // the private engine is a real clamd
  clamd::testing::WriteMarkerDatabase(dir_ / "db");
  EngineChoiceOptions o = Options("");
  o.privateEngine.maxHangRestarts = 1;
  auto engine = Make(std::move(o));
  waiting_ = 5;
  EXPECT_EQ(ScanPath(*engine, a_).verdict, Verdict::kClean);
  const pid_t first = engine->privateEngine()->pid();
  ASSERT_GT(first, 0);
  ASSERT_EQ(::kill(first, SIGSTOP), 0);
  EXPECT_EQ(ScanPath(*engine, b_).verdict, Verdict::kClean);
  EXPECT_EQ(command_->files, std::vector<std::string>{b_});  // judged by the next engine
  EXPECT_NE(::kill(first, 0), 0) << "the hung engine was left running";

  EXPECT_EQ(ScanPath(*engine, a_).verdict, Verdict::kClean);  // a fresh engine judges
  const pid_t second = engine->privateEngine()->pid();
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_EQ(command_->files.size(), 1u);

  ASSERT_EQ(::kill(second, SIGSTOP), 0);
  EXPECT_EQ(ScanPath(*engine, b_).verdict, Verdict::kClean);
  EXPECT_EQ(engine->privateEngine(), nullptr);  // too often: the command from now on
  EXPECT_EQ(ScanPath(*engine, a_).verdict, Verdict::kClean);
  EXPECT_EQ(command_->files.size(), 3u);
  EXPECT_NE(warnings_.back().find("too often"), std::string::npos) << warnings_.back();
}

}  // namespace
}  // namespace vs::engine
