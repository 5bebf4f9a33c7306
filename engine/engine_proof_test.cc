// When a resident engine is asked to prove itself, and what its answers earn
// it. The engine here is a scripted line (what it answers to the probe,
// VERSION and RELOAD) and time is handed in, so that the schedule (the
// first use, ten minutes later, after a failure, a reload's back-off and
// grace) can be checked exactly; the same proof against real clamd
// processes is in engine_choice_concurrent_test.cc.
#include "engine/engine_proof.h"

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "test_support/test_util.h"

namespace vs::engine {
namespace {

using namespace std::chrono_literals;
using test_support::WriteFile;
using vs::TempDir;
using Time = EngineProof::Time;

const clamd::ScanReply kAlert{.found = true, .signature = "Heuristics.Limits.Exceeded.MaxRecursion"};

// What the engine answers, and what it was asked, in order ("PROBE" for
// the probe).
struct Script {
  Result<clamd::ScanReply> probe = kAlert;
  std::string version = "ClamAV 1.4.6";
  Result<std::string> reload = std::string("RELOADING");
  std::vector<std::string> asked;

  EngineLine Line() {
    return {.command = [this](std::string_view c) -> Result<std::string> {
              asked.emplace_back(c);
              if (c == "RELOAD") return reload;
              return version;
            },
            .scan = [this](std::string_view) {
              asked.emplace_back("PROBE");
              return probe;
            }};
  }
  // Returns how many times `what` was asked, and forgets them all.
  int Took(const std::string& what) {
    const auto n = std::count(asked.begin(), asked.end(), what);
    asked.clear();
    return static_cast<int>(n);
  }
};

// The header of a daily database (only the header is read here).
void WriteDaily(const std::string& dir, std::uint32_t number) {
  WriteFile(dir + "/daily.cld",
            "ClamAV-VDB:22 Dec 2026 00-51 +0000:" + std::to_string(number) + ":1:216:X:X:vs-test:1797900715" +
                std::string(400, ' '));
}

std::string Version(std::uint32_t number, const char* date = "Tue Dec 22 00:51:17 2026") {
  return "ClamAV 1.4.6/" + std::to_string(number) + "/" + date;
}

class EngineProofTest : public ::testing::Test {
 protected:
  std::unique_ptr<EngineProof> Make(EngineDescription d, ProofOptions o = {}) {
    o.localDatabaseDir = dir_ / "local-db";
    o.wallClock = [this] { return wallNow_; };
    return std::make_unique<EngineProof>(o, script_.Line(), messages(), std::move(d));
  }
  EngineMessages messages() {
    return {.warn = [this](std::string_view t) { warnings_.emplace_back(t); },
            .notify = [this](EngineNotice, const std::string& t) { notices_.push_back(t); }};
  }
  EngineDescription Local() {
    return {.label = "clamd /run/x.sock", .configPath = dir_ / "clamd.conf", .databaseDir = db_};
  }
  // Returns how many warnings hold `text`.
  int Warned(const std::string& text) const {
    return static_cast<int>(std::count_if(warnings_.begin(), warnings_.end(),
                                          [&](const std::string& w) { return w.find(text) != std::string::npos; }));
  }

  TempDir dir_;
  const std::string db_ = [this] {
    ::mkdir((dir_ / "db").c_str(), 0755);
    return dir_ / "db";
  }();
  Script script_;
  std::time_t wallNow_ = 1797900715;
  std::vector<std::string> warnings_;
  std::vector<std::string> notices_;
  const Time t0_ = Time{} + 1000h;
};

TEST_F(EngineProofTest, ProbesAtFirstUseAfterRenewAndEveryTenMinutes) {
  auto proof = Make(Local());
  EXPECT_FALSE(proof->Trusted());  // nothing shown yet
  ASSERT_TRUE(proof->Prepare(t0_));
  EXPECT_EQ(script_.Took("PROBE"), 1);
  EXPECT_TRUE(proof->Trusted());
  ASSERT_TRUE(proof->Prepare(t0_ + 9min));
  EXPECT_EQ(script_.Took("PROBE"), 0);
  ASSERT_TRUE(proof->Prepare(t0_ + 10min));
  EXPECT_EQ(script_.Took("PROBE"), 1);
  proof->Renew();  // a reconnect after a failure
  ASSERT_TRUE(proof->Prepare(t0_ + 11min));
  EXPECT_EQ(script_.Took("PROBE"), 1);
  // A configuration read again (a file that cannot be watched is read
  // before every scan) that says the same is nothing new; one that says
  // otherwise is.
  proof->Describe(Local());
  ASSERT_TRUE(proof->Prepare(t0_ + 12min));
  EXPECT_EQ(script_.Took("PROBE"), 0);
  EngineDescription edited = Local();
  edited.configAlerts = true;
  proof->Describe(edited);
  ASSERT_TRUE(proof->Prepare(t0_ + 13min));
  EXPECT_EQ(script_.Took("PROBE"), 1);
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(EngineProofTest, OnlyALimitFindingEarnsTrust) {
  const struct {
    const char* name;
    Result<clamd::ScanReply> probe;
    bool prepared;  // false: the engine's own failure
    bool trusted;
    const char* says;  // in the one warning; null: none
  } cases[] = {
      {"limit_finding", kAlert, true, true, nullptr},
      {"ok", clamd::ScanReply{}, true, false, "answered \"OK\" for a probe archive nested 64 deep"},
      {"other_finding", clamd::ScanReply{.found = true, .signature = "Win.Test.Other"}, true, false,
       "answered the probe with \"Win.Test.Other\""},
      {"no_answer", Fail(TextError("clamd /run/x.sock: no reply within 20000 ms")), false, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    warnings_.clear();
    notices_.clear();
    script_.probe = c.probe;
    auto proof = Make(Local());
    EXPECT_EQ(proof->Prepare(t0_).has_value(), c.prepared);
    EXPECT_EQ(proof->Trusted(), c.trusted);
    ASSERT_EQ(warnings_.size(), c.says ? 1u : 0u);
    if (c.says) {
      EXPECT_NE(warnings_[0].find(c.says), std::string::npos) << warnings_[0];
      EXPECT_EQ(notices_, warnings_);
    }
  }
}

// What a start asked its engine stands in for the first round after Renew:
// judged as the proof's own questions would be (an OK or a failure earns
// nothing), not asked again, unless it is as old as a reprobe. The engine
// here answers the proof's own questions with a limit finding and the
// folder's number, so each row shows which answers were used.
TEST_F(EngineProofTest, AStartsAnswersStandInForTheFirstRoundOnly) {
  WriteDaily(db_, 27001);
  script_.version = Version(27001);
  const struct {
    const char* name;
    Result<clamd::ScanReply> probe;
    Result<std::string> version;
    std::chrono::minutes age;  // of the answers at the first round
    bool prepared;
    bool trusted;
    int asked;  // probes and VERSIONs sent by the proof itself
  } cases[] = {
      {"alerts", kAlert, Version(27001), 2min, true, true, 0},
      {"ok", clamd::ScanReply{}, Version(27001), 2min, true, false, 0},
      {"probe_unanswered", Fail(TextError("no reply within 20000 ms")), Version(27001), 2min, false, false, 0},
      {"other_daily", kAlert, Version(27000), 2min, true, false, 0},
      {"version_unanswered", kAlert, Fail(TextError("no reply within 2000 ms")), 2min, false, false, 0},
      {"as_old_as_a_reprobe", clamd::ScanReply{}, Version(27000), 10min, true, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    warnings_.clear();
    auto proof = Make(Local());
    proof->Renew(StartAnswers{.at = t0_, .probe = c.probe, .version = c.version});
    EXPECT_EQ(proof->Prepare(t0_ + c.age).has_value(), c.prepared);
    EXPECT_EQ(proof->Trusted(), c.trusted);
    const auto& asked = script_.asked;
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "PROBE") + std::count(asked.begin(), asked.end(), "VERSION"),
              c.asked);
    script_.asked.clear();
    // (An engine behind the folder is asked VERSION every round, as any.)
    if (!c.prepared || std::string_view(c.name) == "other_daily") continue;
    // The next round asks the engine itself, counting the ten minutes from
    // the probe that was judged.
    ASSERT_TRUE(proof->Prepare(t0_ + c.age + 1s));
    EXPECT_EQ(script_.Took("PROBE"), 0);
    ASSERT_TRUE(proof->Prepare(c.asked == 0 ? t0_ + 10min : t0_ + c.age + 10min));
    EXPECT_EQ(script_.Took("PROBE"), 1);
    EXPECT_TRUE(proof->Trusted());
  }
  // A later Renew without answers (a reconnect) asks again.
  auto proof = Make(Local());
  proof->Renew(StartAnswers{.at = t0_, .probe = kAlert, .version = Version(27001)});
  ASSERT_TRUE(proof->Prepare(t0_));
  proof->Renew();
  ASSERT_TRUE(proof->Prepare(t0_ + 1s));
  EXPECT_EQ(script_.Took("PROBE"), 1);
}

TEST_F(EngineProofTest, AnEngineThatStopsAlertingIsToldOnceAndTrustedAgainWhenItAlerts) {
  auto proof = Make(Local());
  ASSERT_TRUE(proof->Prepare(t0_));
  script_.probe = clamd::ScanReply{};
  for (const auto minutes : {10min, 20min, 30min}) ASSERT_TRUE(proof->Prepare(t0_ + minutes));
  EXPECT_FALSE(proof->Trusted());
  EXPECT_EQ(Warned("does not alert"), 1);
  script_.probe = kAlert;
  ASSERT_TRUE(proof->Prepare(t0_ + 40min));
  EXPECT_TRUE(proof->Trusted());
  EXPECT_EQ(Warned("now alerts on its limits"), 1);
}

TEST_F(EngineProofTest, TheAdviceSpeaksOfWhereTheEnginesSettingIs) {
  const std::string conf = dir_ / "clamd.conf";
  const struct {
    const char* name;
    EngineDescription d;
    std::string says;
    const char* never;
  } cases[] = {
      {"remote", {.label = "the remote clamd scan.lan:3310", .remote = true},
       "Its own clamd.conf, on the machine it runs on, needs the line \"AlertExceedsMax yes\"", "/etc/clamav"},
      {"file_without_the_line", {.label = "clamd /s", .configPath = conf},
       "Add the line \"AlertExceedsMax yes\" to " + conf + " and restart clamd", nullptr},
      {"file_with_the_line_not_restarted", {.label = "clamd /s", .configPath = conf, .configAlerts = true},
       "says \"AlertExceedsMax yes\", so clamd was not restarted since", "Add the line"},
      {"file_unreadable", {.label = "clamd /s", .configPath = conf, .configError = "read x: Permission denied"},
       "cannot be read here (read x: Permission denied)", nullptr},
      {"own_engine", {.label = "the private clamd", .remedy = "Nothing to do here"}, "Nothing to do here",
       "Add the line"},
  };
  script_.probe = clamd::ScanReply{};
  script_.version = Version(27001);  // a remote engine's signatures of today: nothing to tell of them
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    warnings_.clear();
    auto proof = Make(c.d);
    ASSERT_TRUE(proof->Prepare(t0_));
    ASSERT_EQ(warnings_.size(), 1u);
    EXPECT_NE(warnings_[0].find(c.says), std::string::npos) << warnings_[0];
    if (c.never) { EXPECT_EQ(warnings_[0].find(c.never), std::string::npos) << warnings_[0]; }
  }
}

// VERSION against the folder's daily number, at every step of a reload that
// fails on a broken file and of one that arrives; no timer makes the OK
// count while the numbers differ.
TEST_F(EngineProofTest, AVersionedFolderIsTrustedOnlyWhileVersionNamesItsNumber) {
  WriteDaily(db_, 27001);
  script_.version = Version(27001);
  ProofOptions o;
  o.reloadGrace = 1min;
  auto proof = Make(Local(), o);
  ASSERT_TRUE(proof->Prepare(t0_));
  EXPECT_TRUE(proof->Trusted());
  EXPECT_EQ(script_.Took("VERSION"), 1);

  WriteDaily(db_, 27002);
  proof->FolderChanged();
  ASSERT_TRUE(proof->Prepare(t0_ + 1s));
  EXPECT_FALSE(proof->Trusted());
  EXPECT_EQ(Warned("holds daily 27001 but " + db_ + " holds daily 27002"), 1);
  EXPECT_EQ(script_.Took("RELOAD"), 1);
  // The reload fails (the engine keeps daily 27001): asked each time, never
  // trusted, told once when the reload's time is up.
  for (const std::chrono::seconds later : {2s, 61s, 300s, 540s}) {
    ASSERT_TRUE(proof->Prepare(t0_ + later));
    EXPECT_FALSE(proof->Trusted());
  }
  EXPECT_EQ(Warned("the reload failed"), 1);
  EXPECT_EQ(script_.Took("RELOAD"), 0);
  // The folder is mended: one more RELOAD, and trusted once VERSION says so,
  // with the probe again for the reloaded engine.
  WriteFile(db_ + "/mended.ndb", "x");
  proof->FolderChanged();
  ASSERT_TRUE(proof->Prepare(t0_ + 9min + 1s));
  EXPECT_EQ(script_.Took("RELOAD"), 1);
  EXPECT_FALSE(proof->Trusted());
  script_.version = Version(27002);
  ASSERT_TRUE(proof->Prepare(t0_ + 9min + 2s));
  EXPECT_TRUE(proof->Trusted());
  EXPECT_EQ(script_.Took("PROBE"), 1);
  EXPECT_EQ(Warned("has loaded daily 27002 of " + db_), 1);
  // Unversioned, an engine that holds none is behind a versioned folder too.
  script_.version = "ClamAV 1.4.6";
  ASSERT_TRUE(proof->Prepare(t0_ + 20min));
  EXPECT_FALSE(proof->Trusted());
}

TEST_F(EngineProofTest, ARELOADWithoutAnAnswerBacksOff) {
  WriteDaily(db_, 27001);
  script_.version = Version(27000);
  script_.reload = Fail(TextError("clamd /run/x.sock: no reply within 2000 ms"));
  auto proof = Make(Local());
  ASSERT_TRUE(proof->Prepare(t0_));
  EXPECT_EQ(script_.Took("RELOAD"), 1);
  EXPECT_EQ(Warned("was asked to reload its signatures and did not (clamd /run/x.sock: no reply"), 1);
  ASSERT_TRUE(proof->Prepare(t0_ + 29s));
  EXPECT_EQ(script_.Took("RELOAD"), 0);
  ASSERT_TRUE(proof->Prepare(t0_ + 30s));
  EXPECT_EQ(script_.Took("RELOAD"), 1);
  ASSERT_TRUE(proof->Prepare(t0_ + 89s));  // the wait doubles
  EXPECT_EQ(script_.Took("RELOAD"), 0);
  ASSERT_TRUE(proof->Prepare(t0_ + 90s));
  EXPECT_EQ(script_.Took("RELOAD"), 1);
  EXPECT_EQ(Warned("was asked to reload"), 1);
  EXPECT_FALSE(proof->Trusted());
}

TEST_F(EngineProofTest, UnversionedFilesKeepTheStampAndTheWait) {
  WriteFile(db_ + "/own.ndb", "a");
  ProofOptions o;
  o.reloadGrace = 1min;
  auto proof = Make(Local(), o);
  ASSERT_TRUE(proof->Prepare(t0_));
  EXPECT_TRUE(proof->Trusted());  // what is there when first seen is taken as loaded
  WriteFile(db_ + "/new.ndb", "b");
  proof->FolderChanged();
  ASSERT_TRUE(proof->Prepare(t0_ + 1s));
  EXPECT_FALSE(proof->Trusted());
  EXPECT_EQ(script_.Took("RELOAD"), 1);
  EXPECT_EQ(Warned("changed after clamd /run/x.sock loaded it"), 1);
  ASSERT_TRUE(proof->Prepare(t0_ + 60s));
  EXPECT_FALSE(proof->Trusted());
  ASSERT_TRUE(proof->Prepare(t0_ + 61s));
  EXPECT_TRUE(proof->Trusted());
  EXPECT_EQ(script_.Took("PROBE"), 1);  // the reloaded engine shows its alert again
  // A change the watch reports that changes no signature file is none.
  WriteFile(db_ + "/freshclam.dat", "state");
  proof->FolderChanged();
  ASSERT_TRUE(proof->Prepare(t0_ + 62s));
  EXPECT_TRUE(proof->Trusted());
}

TEST_F(EngineProofTest, AFolderThatCannotBeReadProvesNothing) {
  EngineDescription d = Local();
  d.databaseDir = dir_ / "missing";
  auto proof = Make(d);
  ASSERT_TRUE(proof->Prepare(t0_));
  ASSERT_TRUE(proof->Prepare(t0_ + 1s));
  EXPECT_FALSE(proof->Trusted());
  EXPECT_EQ(Warned("its signature folder cannot be read here"), 1);
}

TEST_F(EngineProofTest, ARemoteEnginesOldSignaturesAreToldOnce) {
  constexpr std::time_t kDay = 24 * 60 * 60;
  const EngineDescription remote{.label = "the remote clamd scan.lan:3310", .remote = true};
  const struct {
    const char* name;
    std::string version;
    std::optional<std::uint32_t> local;  // this machine's daily, built 1797900715
    std::time_t now;
    const char* says;  // null: nothing
  } cases[] = {
      {"recent", Version(27001), std::nullopt, 1797900715 + kDay, nullptr},
      {"older_than_today", Version(27001), std::nullopt, 1797900715 + 3 * kDay + 3600, "3 days older than today"},
      {"older_than_ours", Version(27001, "Sat Dec 19 00:51:17 2026"), 27005, 1797900715,
       "3 days older than this machine's (daily 27005"},
      {"unversioned", "ClamAV 1.4.6", std::nullopt, 1797900715, "how old its signatures are cannot be told"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    warnings_.clear();
    std::filesystem::remove_all(dir_ / "local-db");
    ::mkdir((dir_ / "local-db").c_str(), 0755);
    if (c.local) WriteDaily(dir_ / "local-db", *c.local);
    script_.version = c.version;
    wallNow_ = c.now;
    auto proof = Make(remote);
    ASSERT_TRUE(proof->Prepare(t0_));
    ASSERT_TRUE(proof->Prepare(t0_ + 10min));
    EXPECT_TRUE(proof->Trusted());  // nothing to compare: its answers alone count
    ASSERT_EQ(warnings_.size(), c.says ? 1u : 0u);
    if (c.says) { EXPECT_NE(warnings_[0].find(c.says), std::string::npos) << warnings_[0]; }
  }
}

}  // namespace
}  // namespace vs::engine
