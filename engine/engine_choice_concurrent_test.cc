// The choice of engine with real clamd processes: a system engine named by
// the setting or found at Debian's socket, on this machine or "remote" over
// TCP with no configuration here, proven by its own answers (the alert
// probe, VERSION against a versioned database built by sigtool, RELOAD), and
// the private engine that a backlog starts and its idle time stops (its idle
// stop runs on a thread of its own, hence the concurrent label). The scan
// command is a recording stand-in: these tests are about who judges each
// file.
#include "engine/engine_choice.h"
#include "engine/test_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "clamd/test_engine.h"
#include "clamd/test_peer.h"
#include "test_support/test_util.h"

namespace vs::engine {
namespace {

using namespace std::chrono_literals;
using clamd::testing::kMarker;
using vs::TempDir;
using vs::WaitUntil;
using test_support::WriteFile;

class RecordingCommand final : public ScanEngine {
 public:
  Outcome Scan(const FileToScan& file) override {
    if (delay.count() > 0) std::this_thread::sleep_for(delay);  // plays a slow clamscan
    ++runs;
    files.push_back(file.path);
    Outcome o;
    o.verdict = fails ? Verdict::kFailed : Verdict::kClean;
    return o;
  }
  std::atomic<int> runs{0};
  std::vector<std::string> files;  // the scanning thread's
  std::chrono::milliseconds delay{0};
  bool fails = false;
};

class EngineChoiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir((dir_ / "db").c_str(), 0755), 0);
    clamd::testing::WriteMarkerDatabase(dir_ / "db");
    WriteFile(clean_, "harmless\n");
    WriteFile(infected_, std::string("x\n") + kMarker + "\n");
    // Only the database folder counts in a configuration now: the engines
    // below show by their answers whether they alert.
    WriteFile(config_, "DatabaseDirectory " + dir_ / "db" + "\n");
  }

  EngineChoiceOptions Options() {
    EngineChoiceOptions o;
    o.debianSocket = dir_ / "no-debian.sock";
    o.configFile = config_;
    o.privateEngine.databaseDir = dir_ / "db";
    o.privateEngine.runtimeDir = dir_ / "run";
    o.privateEngine.idle = 24h;
    o.messages.warn = [this](std::string_view text) { warnings_.emplace_back(text); };
    o.messages.notify = [this](EngineNotice notice, const std::string& text) { notices_.emplace_back(notice, text); };
    return o;
  }
  std::unique_ptr<ChoosingEngine> Make(EngineChoiceOptions o) {
    return std::make_unique<ChoosingEngine>(std::move(o), command_,
                                            [this](std::size_t) { return waiting_.load(); });
  }

  TempDir dir_;
  const std::string clean_ = dir_ / "clean.txt";
  const std::string infected_ = dir_ / "infected.txt";
  const std::string config_ = dir_ / "clamd.conf";
  std::shared_ptr<RecordingCommand> command_ = std::make_shared<RecordingCommand>();
  std::atomic<std::size_t> waiting_{0};
  std::vector<std::string> warnings_;
  std::vector<std::pair<EngineNotice, std::string>> notices_;

  // Returns how many warnings hold `text`.
  int Warned(const std::string& text) const {
    return static_cast<int>(std::count_if(warnings_.begin(), warnings_.end(),
                                          [&](const std::string& w) { return w.find(text) != std::string::npos; }));
  }
  std::string Warnings() const {
    std::string all;
    for (const std::string& w : warnings_) all += "  " + w + "\n";
    return all;
  }
};

std::string HexOf(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char c : text) {
    hex += kHex[c >> 4];
    hex += kHex[c & 15];
  }
  return hex;
}

// Returns the engine's own reply to `file` over FILDES (local) or INSTREAM.
std::string EngineSays(const clamd::Address& address, const std::string& file) {
  Result<clamd::Connection> conn = clamd::Connect(address);
  if (!conn) return conn.error().message();
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  const Result<clamd::ScanReply> reply =
      address.local() ? conn->ScanDescriptor(fd) : conn->ScanStream(fd, clamd::kNoLimit);
  ::close(fd);
  if (!reply) return reply.error().message();
  return reply->found ? reply->signature : "OK";
}

// clamd configured as Debian ships it stops inside an archive at its limits
// and answers OK: a 30 KB zip with a 30 MB member (past MaxFileSize 25M),
// and a 123 KB zip that unpacks to 120 MB (past MaxScanSize 100M), each
// with the marker at its very end. It answers the probe with OK too, so
// neither OK may count as clean, whatever is (or is not) read here: its
// own file on this machine, no file at all for a remote engine, a file
// that cannot be read. The advice speaks of where its setting is.
TEST_F(EngineChoiceTest, AnEngineThatDoesNotAlertOnItsLimitsNeverCallsAFileClean) {
  clamd::testing::TestEngine system({.tcp = true, .debian = true});
  ASSERT_TRUE(system.ok()) << system.failure();
  const std::string bigMember = dir_ / "big-member.zip";
  const std::string bomb = dir_ / "unpacks-to-120M.zip";
  ASSERT_TRUE(clamd::testing::WriteZip(bigMember, {{"video.bin", 30ull << 20, kMarker}}));
  std::vector<clamd::testing::ZipMember> parts;
  for (int i = 0; i < 5; ++i) parts.push_back({"part" + std::to_string(i), 24ull << 20, i == 4 ? kMarker : ""});
  ASSERT_TRUE(clamd::testing::WriteZip(bomb, parts));
  const struct {
    const char* name;
    clamd::Address address;
    std::string config;
    std::string says;   // in the advice
    const char* never;  // nowhere in the warnings
  } cases[] = {
      {"local socket, Debian's configuration", system.local(), system.configFile(),
       "Add the line \"AlertExceedsMax yes\" to " + system.configFile() +
           " and restart clamd: sudo systemctl restart clamav-daemon",
       nullptr},
      {"TCP, no configuration here", system.tcp(), "",
       "the remote clamd " + system.tcp().text() +
           " does not alert on its limits: it answered \"OK\" for a probe archive",
       "/etc/clamav"},
      {"local socket, unreadable configuration", system.local(), dir_ / "missing.conf",
       "Its configuration " + dir_ / "missing.conf" + " cannot be read here", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is what the service meets: the engine itself says OK.
    EXPECT_EQ(EngineSays(c.address, bigMember), "OK");
    EXPECT_EQ(EngineSays(c.address, bomb), "OK");
    EngineChoiceOptions o = Options();
    o.setting = c.address.text();
    o.configFile = c.config;
    warnings_.clear();
    notices_.clear();
    command_->files.clear();
    auto engine = Make(std::move(o));
    for (const std::string& file : {bigMember, bomb, clean_}) {
      EXPECT_EQ(ScanPath(*engine, file).verdict, Verdict::kClean);  // the command's verdict
    }
    EXPECT_EQ(command_->files, (std::vector<std::string>{bigMember, bomb, clean_}));
    // Its findings still count: found, then only the command's moving pass.
    EXPECT_EQ(ScanPath(*engine, infected_).verdict, Verdict::kInfected);
    // Told once, with the setting to add and where.
    EXPECT_EQ(Warned(c.says), 1) << Warnings();
    EXPECT_EQ(Warned("does not alert on its limits"), 1) << Warnings();
    if (c.never) { EXPECT_EQ(Warned(c.never), 0) << Warnings(); }
    ASSERT_EQ(notices_.size(), 1u);
    EXPECT_EQ(notices_[0].first, EngineNotice::kSettingMissing);
    EXPECT_NE(notices_[0].second.find(c.says), std::string::npos) << notices_[0].second;
  }
}

// "AlertExceedsMax yes" added to the file but clamd not restarted: the file
// says one thing, the engine does another, and only the engine counts. The
// advice follows the file (now: restart it).
TEST_F(EngineChoiceTest, AConfigurationEditedButNotRestartedEarnsNothing) {
  clamd::testing::TestEngine system({.debian = true});
  ASSERT_TRUE(system.ok()) << system.failure();
  const std::string zip = dir_ / "big-member.zip";
  ASSERT_TRUE(clamd::testing::WriteZip(zip, {{"video.bin", 30ull << 20, kMarker}}));
  const std::string conf = dir_ / "debian-clamd.conf";
  WriteFile(conf, test_support::ReadFile(system.configFile()));
  EngineChoiceOptions o = Options();
  o.setting = system.local().path;
  o.configFile = conf;
  auto engine = Make(std::move(o));
  EXPECT_EQ(ScanPath(*engine, zip).verdict, Verdict::kClean);
  WriteFile(conf, test_support::ReadFile(conf) + "AlertExceedsMax yes\n");
  EXPECT_EQ(ScanPath(*engine, zip).verdict, Verdict::kClean);
  EXPECT_EQ(ScanPath(*engine, zip).verdict, Verdict::kClean);
  EXPECT_EQ(command_->files, (std::vector<std::string>{zip, zip, zip}));  // never the engine's OK
  EXPECT_EQ(Warned("Add the line \"AlertExceedsMax yes\" to " + conf), 1) << Warnings();
  EXPECT_EQ(Warned(conf + " says \"AlertExceedsMax yes\", so clamd was not restarted since"), 1) << Warnings();
}

// The advice followed: clamd restarted with the alert. A local socket made
// anew (here a link swapped for one to a clamd that alerts, as a restart
// binds the socket anew) is proven again before the next file, not ten
// minutes later.
TEST_F(EngineChoiceTest, ARestartedEngineIsProvenAgainAtOnce) {
  clamd::testing::TestEngine before({.debian = true});
  clamd::testing::TestEngine after({.extraConfig = "AlertExceedsMax yes\n"});
  ASSERT_TRUE(before.ok() && after.ok()) << before.failure() << after.failure();
  const std::string socket = dir_ / "clamd.ctl";
  ASSERT_EQ(::symlink(before.local().path.c_str(), socket.c_str()), 0);
  EngineChoiceOptions o = Options();
  o.setting = socket;
  auto engine = Make(std::move(o));
  EXPECT_EQ(ScanPath(*engine, clean_).verdict, Verdict::kClean);
  EXPECT_EQ(command_->runs, 1);  // its OK did not count
  ASSERT_EQ(::symlink(after.local().path.c_str(), (dir_ / "new.ctl").c_str()), 0);
  ASSERT_EQ(::rename((dir_ / "new.ctl").c_str(), socket.c_str()), 0);
  EXPECT_EQ(ScanPath(*engine, clean_).verdict, Verdict::kClean);
  EXPECT_EQ(command_->runs, 1);
  EXPECT_EQ(Warned("now alerts on its limits"), 1) << Warnings();
}

// A desktop that uses a shared engine has no clamd configuration of its
// own: an engine over TCP that proves itself judges every file, with no
// private engine however many files wait.
TEST_F(EngineChoiceTest, ARemoteEngineThatProvesItselfNeedsNothingHere) {
  clamd::testing::TestEngine system({.tcp = true, .extraConfig = "AlertExceedsMax yes\n"});
  ASSERT_TRUE(system.ok()) << system.failure();
  EngineChoiceOptions o = Options();
  o.setting = system.tcp().text();
  o.configFile = "";
  waiting_ = 1000;
  auto engine = Make(std::move(o));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ScanPath(*engine, clean_).verdict, Verdict::kClean);
  EXPECT_EQ(command_->runs, 0);
  EXPECT_EQ(ScanPath(*engine, infected_).verdict, Verdict::kInfected);
  EXPECT_EQ(command_->runs, 1);  // the moving pass only
  EXPECT_EQ(engine->privateEngine(), nullptr);
  EXPECT_EQ(Warned("does not alert"), 0) << Warnings();
  // It answered the probe, once, with a limit finding.
  const std::string log = test_support::ReadFile(system.dir() + "/clamd.log");
  EXPECT_NE(log.find("Heuristics.Limits.Exceeded"), std::string::npos) << log;
}

// Signatures proven by their number: a versioned database (built by
// sigtool) in the engine's folder. A new daily with a broken file beside it
// makes the engine's RELOAD fail; it keeps the old daily, and its OK does
// not count, however long ago the reload was. Once the folder is mended,
// the next RELOAD arrives and VERSION shows it.
TEST_F(EngineChoiceTest, OnlyVersionNamingTheFoldersDailyTrustsAnEngineAgain) {
  const std::string first = dir_ / "first-db";
  ASSERT_EQ(::mkdir(first.c_str(), 0755), 0);
  ASSERT_TRUE(clamd::testing::WriteVersionedDatabase(first, 27001, clamd::testing::NdbLine("VsTest.One", "one")));
  clamd::testing::TestEngine system({.extraConfig = "AlertExceedsMax yes\n", .copyDatabaseFrom = first});
  ASSERT_TRUE(system.ok()) << system.failure();
  const std::string db = system.dir() + "/db";
  const std::string fresh = dir_ / "fresh.txt";
  WriteFile(fresh, "new threat: virusscan fresh signature 9c1f\n");
  EngineChoiceOptions o = Options();
  o.setting = system.local().path;
  o.configFile = system.configFile();
  o.proof.reloadGrace = 1ms;  // no timer lets it count again
  auto engine = Make(std::move(o));
  EXPECT_EQ(ScanPath(*engine, clean_).verdict, Verdict::kClean);
  EXPECT_EQ(command_->runs, 0);

  ASSERT_TRUE(clamd::testing::WriteVersionedDatabase(
      db, 27002, clamd::testing::NdbLine("VsTest.Fresh", "virusscan fresh signature 9c1f")));
  WriteFile(db + "/broken.ndb", "not a signature line\n");
  (void)ScanPath(*engine, fresh);
  EXPECT_EQ(command_->files, std::vector<std::string>{fresh});
  EXPECT_EQ(Warned("holds daily 27001 but " + db + " holds daily 27002"), 1) << Warnings();
  ASSERT_TRUE(WaitUntil([&] {
    return test_support::ReadFile(system.dir() + "/clamd.log").find("Database reload failed") != std::string::npos;
  }));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ScanPath(*engine, clean_).verdict, Verdict::kClean);
  EXPECT_EQ(command_->runs, 4);  // every OK of the engine judged again
  EXPECT_EQ(Warned("the reload failed"), 1) << Warnings();

  ASSERT_EQ(::unlink((db + "/broken.ndb").c_str()), 0);
  ASSERT_TRUE(WaitUntil([&] {
    const int before = command_->runs;
    return ScanPath(*engine, clean_).verdict == Verdict::kClean && command_->runs == before;
  }));
  EXPECT_EQ(Warned("has loaded daily 27002 of " + db), 1) << Warnings();
  EXPECT_EQ(ScanPath(*engine, fresh).signature, "VsTest.Fresh.UNOFFICIAL");
}

// A database folder that cannot be read here shows nothing about what the
// engine holds: its OK does not count (it used to count as never stale).
TEST_F(EngineChoiceTest, ADatabaseFolderThatCannotBeReadProvesNothing) {
  clamd::testing::TestEngine system({.extraConfig = "AlertExceedsMax yes\n"});
  ASSERT_TRUE(system.ok()) << system.failure();
  WriteFile(config_, "DatabaseDirectory " + dir_ / "no-such-folder" + "\n");
  EngineChoiceOptions o = Options();
  o.setting = system.local().path;
  auto engine = Make(std::move(o));
  EXPECT_EQ(ScanPath(*engine, clean_).verdict, Verdict::kClean);
  EXPECT_EQ(ScanPath(*engine, clean_).verdict, Verdict::kClean);
  EXPECT_EQ(command_->runs, 2);
  EXPECT_EQ(Warned("its signature folder cannot be read here"), 1) << Warnings();
}

// Without any signatures every command scan fails, whatever the file: the
// failure says it is the engine's, so the owed list keeps one mark.
TEST_F(EngineChoiceTest, ACommandFailureWithoutADatabaseIsEngineWide) {
  command_->fails = true;
  ASSERT_EQ(::mkdir((dir_ / "empty").c_str(), 0755), 0);
  for (const bool database : {true, false}) {
    SCOPED_TRACE(database ? "with a database" : "without one");
    EngineChoiceOptions o = Options();
    o.setting = "none";
    if (!database) o.privateEngine.databaseDir = dir_ / "empty";
    auto engine = Make(std::move(o));
    const Outcome out = ScanPath(*engine, clean_);
    EXPECT_EQ(out.verdict, Verdict::kFailed);
    EXPECT_EQ(out.engineWide, !database);
  }
}

TEST_F(EngineChoiceTest, NoneMeansTheCommandWhateverWaits) {
  EngineChoiceOptions o = Options();
  o.setting = "none";
  waiting_ = 1000;
  auto engine = Make(std::move(o));
  EXPECT_EQ(ScanPath(*engine, clean_).verdict, Verdict::kClean);
  EXPECT_EQ(command_->runs, 1);
  EXPECT_EQ(engine->privateEngine(), nullptr);
  EXPECT_EQ(engine->Name(), "clamscan");
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(EngineChoiceTest, ASystemEngineJudgesByNameOrAtDebiansSocket) {
  clamd::testing::TestEngine system({.extraConfig = "AlertExceedsMax yes\n"});
  ASSERT_TRUE(system.ok()) << system.failure();
  for (const bool named : {true, false}) {
    SCOPED_TRACE(named ? "named" : "Debian's socket");
    EngineChoiceOptions o = Options();
    o.configFile = system.configFile();
    if (named) {
      o.setting = system.local().path;
    } else {
      o.debianSocket = system.local().path;
    }
    command_->runs = 0;
    auto engine = Make(std::move(o));
    EXPECT_EQ(ScanPath(*engine, clean_).verdict, Verdict::kClean);
    EXPECT_EQ(command_->runs, 0);  // the engine's verdict alone
    EXPECT_EQ(engine->Name(), "system clamd");
    EXPECT_EQ(ScanPath(*engine, infected_).verdict, Verdict::kInfected);
    EXPECT_EQ(command_->runs, 1);  // the confirming scan that moves it
  }
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(EngineChoiceTest, ABadSettingIsOneLineThenTheCommand) {
  for (const std::string& setting : {std::string("clamd.sock"), dir_ / "missing.sock"}) {
    SCOPED_TRACE(setting);
    EngineChoiceOptions o = Options();
    o.setting = setting;
    warnings_.clear();
    command_->runs = 0;
    waiting_ = 1000;  // a named engine is never replaced by a private one
    auto engine = Make(std::move(o));
    EXPECT_EQ(ScanPath(*engine, clean_).verdict, Verdict::kClean);
    EXPECT_EQ(ScanPath(*engine, clean_).verdict, Verdict::kClean);
    EXPECT_EQ(command_->runs, 2);
    EXPECT_EQ(engine->Name(), "clamscan");  // standing in for the unreachable one
    ASSERT_EQ(warnings_.size(), 1u);
    EXPECT_NE(warnings_[0].find(setting), std::string::npos) << warnings_[0];
    EXPECT_EQ(engine->privateEngine(), nullptr);
  }
}

TEST_F(EngineChoiceTest, ABacklogStartsThePrivateEngineAndIdlenessStopsIt) {
  ASSERT_EQ(clamd::testing::ClamdMissing(), "");  // the private engine is a real clamd
  EngineChoiceOptions o = Options();
  o.privateEngine.idle = 300ms;
  auto engine = Make(std::move(o));
  waiting_ = 1;  // below the backlog: the command
  EXPECT_EQ(ScanPath(*engine, clean_).verdict, Verdict::kClean);
  EXPECT_EQ(command_->runs, 1);
  EXPECT_FALSE(engine->privateEngine()->Running());

  waiting_ = 2;
  EXPECT_EQ(ScanPath(*engine, clean_).verdict, Verdict::kClean);
  EXPECT_EQ(ScanPath(*engine, infected_).verdict, Verdict::kInfected);
  EXPECT_EQ(command_->runs, 2);  // only the confirming scan
  EXPECT_EQ(engine->Name(), "private clamd");
  const pid_t pid = engine->privateEngine()->pid();
  ASSERT_GT(pid, 0);
  struct stat st{};
  ASSERT_EQ(::stat((dir_ / "run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  EXPECT_TRUE(WaitUntil([&] { return !engine->privateEngine()->Running(); }, 30s));
  EXPECT_NE(::kill(pid, 0), 0) << "the engine process is still there";
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(EngineChoiceTest, AKilledPrivateEngineIsStartedAgain) {
  ASSERT_EQ(clamd::testing::ClamdMissing(), "");  // the private engine is a real clamd
  auto engine = Make(Options());
  waiting_ = 5;
  EXPECT_EQ(ScanPath(*engine, clean_).verdict, Verdict::kClean);
  const pid_t first = engine->privateEngine()->pid();
  ASSERT_GT(first, 0);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(WaitUntil([&] { return !engine->privateEngine()->Running(); }));
  EXPECT_EQ(ScanPath(*engine, infected_).verdict, Verdict::kInfected);
  EXPECT_NE(engine->privateEngine()->pid(), first);
  EXPECT_EQ(command_->runs, 1);  // the confirming scan only
}

TEST_F(EngineChoiceTest, ASlowCommandScanStartsThePrivateEngineForOneWaitingFile) {
  ASSERT_EQ(clamd::testing::ClamdMissing(), "");  // the private engine is a real clamd
  EngineChoiceOptions o = Options();
  o.backlog = 1000;
  o.slowScan = 5ms;
  command_->delay = 10ms;
  auto engine = Make(std::move(o));
  waiting_ = 1;
  EXPECT_EQ(ScanPath(*engine, clean_).verdict, Verdict::kClean);
  EXPECT_EQ(command_->runs, 1);
  EXPECT_EQ(ScanPath(*engine, clean_).verdict, Verdict::kClean);
  EXPECT_EQ(command_->runs, 1);
  EXPECT_TRUE(engine->privateEngine()->Running());
}

TEST_F(EngineChoiceTest, APrivateEngineThatCannotStartIsOneLineThenTheCommand) {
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
    EXPECT_EQ(ScanPath(*engine, clean_).verdict, Verdict::kClean);
    EXPECT_EQ(ScanPath(*engine, clean_).verdict, Verdict::kClean);
    EXPECT_EQ(command_->runs, 2);
    ASSERT_EQ(warnings_.size(), 1u);
    EXPECT_NE(warnings_[0].find("private clamd"), std::string::npos) << warnings_[0];
  }
}

// A stop must reach every step, and stay: the private engine's start (15-20
// s with a real database; here a stand-in that never answers PING), the
// probe that its start asks once it answers (here a stand-in whose socket
// leads to a peer that answers PING and then nothing), on the worker's
// thread for a backlog or on the idle thread for a warm-up that the scan
// waits for, and the PING of Debian's socket (here a peer that never
// answers it). Every wait's own limit is far beyond the test's. The scan
// then fails as stopped; it is never finished by the command as clean.
TEST_F(EngineChoiceTest, AStopReachesEveryStepAndStays) {
  using clamd::testing::TestPeer;
  TestPeer silentDebian(TestPeer::Act::kSilent, "", /*answerPing=*/false);
  TestPeer silentProbe(TestPeer::Act::kSilent, "");
  const std::string neverReady = dir_ / "clamd-never-ready";
  WriteFile(neverReady, "#!/bin/sh\nexec sleep 600\n", 0755);
  const std::string neverProbed = dir_ / "clamd-never-probed";
  WriteFile(neverProbed,
            "#!/bin/sh\nln -s " + silentProbe.address().path + " " + dir_ / "run/clamd.sock" + "\nexec sleep 600\n",
            0755);
  enum class Step { kStart, kStartsProbe, kWarmUpsProbe, kDebianPing };
  const struct {
    const char* name;
    Step step;
  } cases[] = {
      {"while the private engine starts", Step::kStart},
      {"while a backlog's start probes it", Step::kStartsProbe},
      {"while a warm-up's start probes it", Step::kWarmUpsProbe},
      {"while Debian's socket is pinged", Step::kDebianPing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineChoiceOptions o = Options();
    o.privateEngine.clamd = c.step == Step::kStart ? neverReady : neverProbed;
    o.privateEngine.startLimit = 10min;
    o.pingTimeouts.reply = 10min;
    o.probeTimeouts.reply = 10min;
    if (c.step == Step::kDebianPing) o.debianSocket = silentDebian.address().path;
    waiting_ = c.step == Step::kStart || c.step == Step::kStartsProbe ? 5 : 0;
    command_->runs = 0;
    const int probes = silentProbe.scans();
    auto engine = Make(std::move(o));
    const auto reached = [&] {
      switch (c.step) {
        case Step::kStart:
          return engine->privateEngine()->starts() == 1;
        case Step::kStartsProbe:
        case Step::kWarmUpsProbe:
          return silentProbe.scans() == probes + 1;
        case Step::kDebianPing:
          return silentDebian.pings() == 1;
      }
      return false;
    };
    if (c.step == Step::kWarmUpsProbe) {
      engine->Warm();
      ASSERT_TRUE(WaitUntil(reached));  // before the scan: the probe is the idle thread's
    }
    std::future<Outcome> scan = std::async(std::launch::async, [&] { return ScanPath(*engine, clean_); });
    ASSERT_TRUE(WaitUntil(reached));
    engine->Cancel();
    ASSERT_TRUE(WaitUntil([&] { return scan.wait_for(0ms) == std::future_status::ready; }, 60s));
    const Outcome out = scan.get();
    EXPECT_EQ(out.verdict, Verdict::kFailed);
    EXPECT_EQ(out.detail, "the service is stopping");
    EXPECT_EQ(ScanPath(*engine, clean_).detail, "the service is stopping");  // sticky
    EXPECT_EQ(command_->runs, 0);
    EXPECT_FALSE(engine->privateEngine()->Running());
  }
}

// Signatures written while an engine is resident must judge the next file:
// the private engine is started again on the new database; a system engine
// whose database is older than the one on disk is asked to reload, and its
// OK does not count until it has had time to.
TEST_F(EngineChoiceTest, ADatabaseChangedBetweenTwoFilesJudgesTheSecond) {
  ASSERT_EQ(clamd::testing::ClamdMissing(), "");  // the private engine is a real clamd
  const std::string fresh = dir_ / "fresh.txt";
  WriteFile(fresh, "new threat: virusscan fresh signature 9c1f\n");
  const auto addSignature = [](const std::string& db) {
    WriteFile(db + "/fresh.ndb", "VsTest.Fresh:0:*:" + HexOf("virusscan fresh signature 9c1f") + "\n");
  };
  {
    SCOPED_TRACE("private engine");
    auto engine = Make(Options());
    waiting_ = 5;
    EXPECT_EQ(ScanPath(*engine, clean_).verdict, Verdict::kClean);
    const pid_t before = engine->privateEngine()->pid();
    addSignature(dir_ / "db");
    const Outcome out = ScanPath(*engine, fresh);
    EXPECT_EQ(out.verdict, Verdict::kInfected);
    EXPECT_EQ(out.signature, "VsTest.Fresh.UNOFFICIAL");
    EXPECT_NE(engine->privateEngine()->pid(), before);
  }
  {
    SCOPED_TRACE("system engine");
    clamd::testing::TestEngine system({.extraConfig = "AlertExceedsMax yes\n"});
    ASSERT_TRUE(system.ok()) << system.failure();
    EngineChoiceOptions o = Options();
    o.setting = system.local().path;
    o.configFile = system.configFile();  // its DatabaseDirectory is its own
    command_->runs = 0;
    command_->files.clear();
    warnings_.clear();
    auto engine = Make(std::move(o));
    EXPECT_EQ(ScanPath(*engine, clean_).verdict, Verdict::kClean);
    EXPECT_EQ(command_->runs, 0);
    addSignature(system.dir() + "/db");
    EXPECT_EQ(EngineSays(system.local(), fresh), "OK");  // it still has the old set
    (void)ScanPath(*engine, fresh);
    EXPECT_EQ(command_->files, std::vector<std::string>{fresh});  // its OK did not count
    ASSERT_EQ(warnings_.size(), 1u);
    EXPECT_NE(warnings_[0].find("changed after clamd " + system.local().path), std::string::npos) << warnings_[0];
    EXPECT_NE(warnings_[0].find("asked to reload"), std::string::npos) << warnings_[0];
    // It was asked to reload, long before its own self-check would have.
    EXPECT_TRUE(WaitUntil([&] { return EngineSays(system.local(), fresh) == "VsTest.Fresh.UNOFFICIAL"; }));
  }
}

// Returns how many lines of `log` hold `text`.
int LinesWith(const std::string& log, const std::string& text) {
  int n = 0;
  for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
  return n;
}

// With no backlog a single file goes to clamscan; once a download warms the
// engine (from another thread, as the watcher's would), the private engine
// judges that one file, and the command is not run. The engine was proven
// by its start, before the file came: its log (which names every finding)
// shows the one limit finding of the start's probe before the scan, and
// no other after it.
TEST_F(EngineChoiceTest, AWarmedPrivateEngineJudgesTheSingleFileThatCame) {
  auto engine = Make(Options());
  EXPECT_EQ(ScanPath(*engine, clean_).verdict, Verdict::kClean);
  EXPECT_EQ(engine->Name(), "clamscan");
  ASSERT_NE(engine->privateEngine(), nullptr);
  EXPECT_FALSE(engine->privateEngine()->Running());
  std::thread([&] { engine->Warm(); }).join();
  ASSERT_TRUE(WaitUntil([&] { return engine->privateEngine()->Running(); }, 60s));
  const std::string log = dir_ / "run/clamd.log";
  EXPECT_TRUE(WaitUntil([&] { return LinesWith(test_support::ReadFile(log), "Heuristics.Limits.Exceeded") == 1; }))
      << test_support::ReadFile(log);
  const int commandRuns = command_->runs.load();
  EXPECT_EQ(ScanPath(*engine, infected_).verdict, Verdict::kInfected);
  EXPECT_EQ(engine->Name(), "private clamd");
  EXPECT_EQ(command_->runs.load(), commandRuns + 1);  // the move only: the command's Quarantine
  // The scan's own finding is logged after any probe the scan needed.
  ASSERT_TRUE(WaitUntil([&] { return LinesWith(test_support::ReadFile(log), clamd::testing::kMarkerSignature) == 1; }))
      << test_support::ReadFile(log);
  EXPECT_EQ(LinesWith(test_support::ReadFile(log), "Heuristics.Limits.Exceeded"), 1) << test_support::ReadFile(log);
  EXPECT_TRUE(warnings_.empty()) << Warnings();
}

// A private clamd that does not heed "AlertExceedsMax yes" (here the real
// clamd, its configuration stripped of the line before it reads it) answers
// its start's probe with OK: whether the start was a warm-up's, on the idle
// thread, or a backlog's, on the worker's, its OKs go on to the command,
// and it is told once.
TEST_F(EngineChoiceTest, APrivateEngineWhoseStartDidNotAlertHandsItsOKsOn) {
  ASSERT_EQ(clamd::testing::ClamdMissing(), "");
  const std::string deaf = dir_ / "clamd-without-the-alert";
  WriteFile(deaf,
            "#!/bin/sh\nsed -i '/^AlertExceedsMax/d' \"${1#--config-file=}\"\nexec " +
                std::string(clamd::kClamdProgram) + " \"$@\"\n",
            0755);
  for (const bool warmed : {true, false}) {
    SCOPED_TRACE(warmed ? "a warm-up's start" : "a backlog's start");
    EngineChoiceOptions o = Options();
    o.privateEngine.clamd = deaf;
    warnings_.clear();
    notices_.clear();
    command_->files.clear();
    auto engine = Make(std::move(o));
    waiting_ = warmed ? 0 : 5;
    if (warmed) {
      engine->Warm();
      ASSERT_TRUE(WaitUntil([&] { return engine->privateEngine()->Running(); }, 60s));
    }
    EXPECT_EQ(ScanPath(*engine, clean_).verdict, Verdict::kClean);
    EXPECT_EQ(ScanPath(*engine, clean_).verdict, Verdict::kClean);
    EXPECT_EQ(command_->files, (std::vector<std::string>{clean_, clean_}));  // never the engine's OK
    EXPECT_TRUE(engine->privateEngine()->Running());
    EXPECT_EQ(ScanPath(*engine, infected_).verdict, Verdict::kInfected);  // its findings count
    EXPECT_EQ(engine->Name(), "private clamd");
    EXPECT_EQ(Warned("the private clamd does not alert on its limits: it answered \"OK\" for a probe archive"), 1)
        << Warnings();
    EXPECT_EQ(notices_.size(), 1u);
    EXPECT_EQ(engine->privateEngine()->starts(), 1u);
  }
}

}  // namespace
}  // namespace vs::engine
