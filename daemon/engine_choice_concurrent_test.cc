// The choice of engine with real clamd processes: a system engine named by
// the setting or found at Debian's socket, and the private engine that a
// backlog starts and its idle time stops (its idle stop runs on a thread of
// its own, hence the concurrent label). The scan command is a recording
// stand-in: these tests are about who judges each file.
#include "daemon/engine_choice.h"

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "clamd/test_engine.h"
#include "daemon/test_util.h"

namespace vs::daemon {
namespace {

using namespace std::chrono_literals;
using clamd::testing::kMarker;
using vs::TempDir;
using testing::WaitUntil;
using testing::WriteFile;

// Answers kClean for every file and counts its runs, so a test can tell from the count whether the
// command took part in a verdict.
class RecordingCommand final : public ScanEngine {
 public:
  Outcome Scan(const std::string& file) override {
    if (delay.count() > 0) std::this_thread::sleep_for(delay);  // plays a slow clamscan
    ++runs;
    Outcome o;
    o.verdict = Verdict::kClean;
    (void)file;
    return o;
  }
  std::atomic<int> runs{0};
  std::chrono::milliseconds delay{0};
};

// Gives each test its own folder with a small marker database, one harmless file and one that
// holds the marker. The engines under test keep references to this fixture through their
// callbacks, so they must not outlive it.
class EngineChoiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir((dir_ / "db").c_str(), 0755), 0);
    clamd::testing::WriteMarkerDatabase(dir_ / "db");
    WriteFile(clean_, "harmless\n");
    WriteFile(infected_, std::string("x\n") + kMarker + "\n");
  }

  // The Debian socket path names nothing, so a clamd installed on the machine cannot judge in
  // place of the engine under test. The idle time of 24 hours keeps a private engine from stopping
  // in the middle of a test that is not about idleness.
  EngineChoiceOptions Options() {
    EngineChoiceOptions o;
    o.debianSocket = dir_ / "no-debian.sock";
    o.privateEngine.databaseDir = dir_ / "db";
    o.privateEngine.runtimeDir = dir_ / "run";
    o.privateEngine.idle = 24h;
    o.warn = [this](std::string_view text) { warnings_.emplace_back(text); };
    return o;
  }
  // The waiting count ignores its cap and is read afresh at each call, so a test can change
  // waiting_ between two scans of the same engine.
  std::unique_ptr<ChoosingEngine> Make(EngineChoiceOptions o) {
    return std::make_unique<ChoosingEngine>(std::move(o), command_,
                                            [this](std::size_t) { return waiting_.load(); });
  }

  TempDir dir_;
  const std::string clean_ = dir_ / "clean.txt";
  const std::string infected_ = dir_ / "infected.txt";
  std::shared_ptr<RecordingCommand> command_ = std::make_shared<RecordingCommand>();
  std::atomic<std::size_t> waiting_{0};
  std::vector<std::string> warnings_;
};

TEST_F(EngineChoiceTest, NoneMeansTheCommandWhateverWaits) {
  EngineChoiceOptions o = Options();
  o.setting = "none";
  // Far above the default backlog of 2, so only the setting can keep a private engine from
  // starting.
  waiting_ = 1000;
  auto engine = Make(std::move(o));
  EXPECT_EQ(engine->Scan(clean_).verdict, Verdict::kClean);
  EXPECT_EQ(command_->runs, 1);
  EXPECT_EQ(engine->privateEngine(), nullptr);
  EXPECT_EQ(engine->Name(), "clamscan");
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(EngineChoiceTest, ASystemEngineJudgesByNameOrAtDebiansSocket) {
  clamd::testing::TestEngine system;
  ASSERT_TRUE(system.ok()) << system.failure();
  // One system engine serves both rounds; only the option that leads to it differs.
  for (const bool named : {true, false}) {
    SCOPED_TRACE(named ? "named" : "Debian's socket");
    EngineChoiceOptions o = Options();
    if (named) {
      o.setting = system.local().path;
    } else {
      o.debianSocket = system.local().path;
    }
    // The command is shared by both rounds, so its count starts again here.
    command_->runs = 0;
    auto engine = Make(std::move(o));
    EXPECT_EQ(engine->Scan(clean_).verdict, Verdict::kClean);
    EXPECT_EQ(command_->runs, 0);  // the engine's verdict alone
    EXPECT_EQ(engine->Name(), "system clamd");
    EXPECT_EQ(engine->Scan(infected_).verdict, Verdict::kInfected);
    EXPECT_EQ(command_->runs, 1);  // the confirming scan that moves it
  }
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(EngineChoiceTest, ABadSettingIsOneLineThenTheCommand) {
  // The first setting has neither a slash nor a colon, so it is no path and no HOST:PORT; the
  // second is a well-formed path where nothing listens.
  for (const std::string& setting : {std::string("clamd.sock"), dir_ / "missing.sock"}) {
    SCOPED_TRACE(setting);
    EngineChoiceOptions o = Options();
    o.setting = setting;
    warnings_.clear();
    command_->runs = 0;
    waiting_ = 1000;  // a named engine is never replaced by a private one
    auto engine = Make(std::move(o));
    EXPECT_EQ(engine->Scan(clean_).verdict, Verdict::kClean);
    // The engine is still unreachable here, and an unchanged state must not add a second warning.
    EXPECT_EQ(engine->Scan(clean_).verdict, Verdict::kClean);
    EXPECT_EQ(command_->runs, 2);
    EXPECT_EQ(engine->Name(), "clamscan");  // standing in for the unreachable one
    // Stops the test unless there is exactly one warning, because the next check reads the first
    // element.
    ASSERT_EQ(warnings_.size(), 1u);
    EXPECT_NE(warnings_[0].find(setting), std::string::npos) << warnings_[0];
    EXPECT_EQ(engine->privateEngine(), nullptr);
  }
}

TEST_F(EngineChoiceTest, ABacklogStartsThePrivateEngineAndIdlenessStopsIt) {
  EngineChoiceOptions o = Options();
  o.privateEngine.idle = 300ms;
  auto engine = Make(std::move(o));
  waiting_ = 1;  // below the backlog: the command
  EXPECT_EQ(engine->Scan(clean_).verdict, Verdict::kClean);
  EXPECT_EQ(command_->runs, 1);
  EXPECT_FALSE(engine->privateEngine()->Running());

  waiting_ = 2;
  EXPECT_EQ(engine->Scan(clean_).verdict, Verdict::kClean);
  EXPECT_EQ(engine->Scan(infected_).verdict, Verdict::kInfected);
  EXPECT_EQ(command_->runs, 2);  // only the confirming scan
  EXPECT_EQ(engine->Name(), "private clamd");
  const pid_t pid = engine->privateEngine()->pid();
  ASSERT_GT(pid, 0);
  struct stat st{};
  ASSERT_EQ(::stat((dir_ / "run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The 30 s are only an upper limit; the wait ends as soon as the 300 ms idle stop has taken
  // effect.
  EXPECT_TRUE(WaitUntil([&] { return !engine->privateEngine()->Running(); }, 30s));
  // Signal 0 delivers nothing and only asks whether the process exists. An ended child that nobody
  // has waited for would still count as existing, so this also shows that it was reaped.
  EXPECT_NE(::kill(pid, 0), 0) << "the engine process is still there";
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(EngineChoiceTest, AKilledPrivateEngineIsStartedAgain) {
  auto engine = Make(Options());
  waiting_ = 5;
  EXPECT_EQ(engine->Scan(clean_).verdict, Verdict::kClean);
  const pid_t first = engine->privateEngine()->pid();
  ASSERT_GT(first, 0);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  // Waits until the death has been noticed, so the next scan meets an engine known to be gone and
  // not one that is just dying.
  ASSERT_TRUE(WaitUntil([&] { return !engine->privateEngine()->Running(); }));
  EXPECT_EQ(engine->Scan(infected_).verdict, Verdict::kInfected);
  EXPECT_NE(engine->privateEngine()->pid(), first);
  // Without a restart the command would have judged the file, and the verdict would have been
  // kClean.
  EXPECT_EQ(command_->runs, 1);  // the confirming scan only
}

TEST_F(EngineChoiceTest, ASlowCommandScanStartsThePrivateEngineForOneWaitingFile) {
  EngineChoiceOptions o = Options();
  // Rules out the backlog as the trigger. The first scan has no earlier duration to go by and uses
  // the command, which takes at least 10 ms; that exceeds the 5 ms of slowScan, so with one file
  // waiting the second scan goes to the private engine.
  o.backlog = 1000;
  o.slowScan = 5ms;
  command_->delay = 10ms;
  auto engine = Make(std::move(o));
  waiting_ = 1;
  EXPECT_EQ(engine->Scan(clean_).verdict, Verdict::kClean);
  EXPECT_EQ(command_->runs, 1);
  EXPECT_EQ(engine->Scan(clean_).verdict, Verdict::kClean);
  EXPECT_EQ(command_->runs, 1);
  EXPECT_TRUE(engine->privateEngine()->Running());
}

TEST_F(EngineChoiceTest, APrivateEngineThatCannotStartIsOneLineThenTheCommand) {
  // Covers both ways a start can fail: there is no program to run, or there is a program whose
  // database folder is empty.
  for (const bool missingProgram : {true, false}) {
    SCOPED_TRACE(missingProgram ? "no clamd" : "no database");
    EngineChoiceOptions o = Options();
    if (missingProgram) {
      o.privateEngine.clamd = dir_ / "no-such-clamd";
    } else {
      o.privateEngine.databaseDir = dir_ / "empty";
      ASSERT_EQ(::mkdir(o.privateEngine.databaseDir.c_str(), 0755), 0);
    }
    warnings_.clear();
    command_->runs = 0;
    waiting_ = 5;
    auto engine = Make(std::move(o));
    EXPECT_EQ(engine->Scan(clean_).verdict, Verdict::kClean);
    // The failed start is not reported again, and the command judges this file too, although five
    // files still wait.
    EXPECT_EQ(engine->Scan(clean_).verdict, Verdict::kClean);
    EXPECT_EQ(command_->runs, 2);
    ASSERT_EQ(warnings_.size(), 1u);
    EXPECT_NE(warnings_[0].find("private clamd"), std::string::npos) << warnings_[0];
  }
}

}  // namespace
}  // namespace vs::daemon
