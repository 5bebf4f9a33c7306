// The private engine's own edges with a real clamd: what it leaves behind,
// and telling a live engine from an ended one when the process is out of
// descriptors. Its idle stop runs on a thread of its own, hence the label.
#include "engine/private_clamd.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "clamd/alert_probe.h"
#include "clamd/test_engine.h"
#include "clamd/test_peer.h"
#include "test_support/test_util.h"

namespace vs::engine {
namespace {

using namespace std::chrono_literals;
using vs::WaitUntil;

class PrivateClamdTest : public ::testing::Test {
 protected:
  void SetUp() override {
  ASSERT_EQ(clamd::testing::ClamdMissing(), "");
    ASSERT_EQ(::mkdir((dir_ / "db").c_str(), 0755), 0);
    clamd::testing::WriteMarkerDatabase(dir_ / "db");
  }
  PrivateClamdOptions Options() {
    PrivateClamdOptions o;
    o.databaseDir = dir_ / "db";
    o.runtimeDir = dir_ / "run";
    o.idle = 24h;
    return o;
  }
  TempDir dir_;
};

// Without XDG_RUNTIME_DIR its folder is a mkdtemp one in TMPDIR: removed with it.
TEST_F(PrivateClamdTest, ItsTemporaryFolderGoesWithIt) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string savedRuntime = runtime != nullptr ? runtime : "";
  ::unsetenv("XDG_RUNTIME_DIR");
  ASSERT_EQ(::mkdir((dir_ / "tmp").c_str(), 0700), 0);
  ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
  {
    PrivateClamdOptions o = Options();
    o.runtimeDir.clear();
    PrivateClamd engine(o);
    const Result<PrivateLease> lease = engine.Acquire();
    ASSERT_TRUE(lease) << lease.error().message();
    EXPECT_EQ(lease->address.path.rfind(dir_ / "tmp/virusscan.", 0), 0u) << lease->address.path;
    engine.Release();
  }
  ::unsetenv("TMPDIR");
  if (!savedRuntime.empty()) ::setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "tmp"));
}

// Every descriptor in use: a check that needs one (pidfd_open) must not
// take a live engine for an ended one, whose reap would then block for ever.
TEST_F(PrivateClamdTest, OutOfDescriptorsALiveEngineStillRuns) {
  PrivateClamd engine(Options());
  ASSERT_TRUE(engine.Acquire());
  engine.Release();
  const pid_t pid = engine.pid();
  ASSERT_GT(pid, 0);
  // The asking thread is made first: making one needs no descriptor, but
  // a sanitizer's checks of it may.
  std::mutex mu;
  std::condition_variable cv;
  bool ask = false;  // guarded by mu
  std::atomic<bool> started{false};
  std::atomic<int> answer{-1};  // -1 until Running() returned
  std::thread asker([&] {
    started.store(true);
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return ask; });
    }
    answer.store(engine.Running() ? 1 : 0);
  });
  // Only once the thread runs its own code: its start-up (and a sanitizer's
  // checks of it) may need a descriptor too.
  ASSERT_TRUE(WaitUntil([&] { return started.load(); }));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<int> fds;
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fds.push_back(fd);
  const int openErr = errno;
  {
    std::lock_guard lock(mu);
    ask = true;
  }
  cv.notify_all();
  const bool answered = WaitUntil([&] { return answer.load() >= 0; });
  for (const int fd : fds) ::close(fd);
  (void)::setrlimit(RLIMIT_NOFILE, &saved);
  if (!answered) ::kill(pid, SIGKILL);  // lets the blocked reap return, so the test can end
  asker.join();
  ASSERT_EQ(openErr, EMFILE);
  ASSERT_TRUE(answered) << "Running() blocked on an engine that is alive";
  EXPECT_EQ(answer.load(), 1);
  EXPECT_EQ(engine.pid(), pid);
  EXPECT_EQ(::kill(pid, 0), 0);
}

// A warm-up starts the engine on the idle thread without waiting; a use
// meanwhile waits for that start instead of making a second engine, and an
// engine that nothing used stops by the idle rule. The start has asked the
// probe and VERSION already: the first use gets the answers, a later one
// none (they are that start's, told once).
TEST_F(PrivateClamdTest, AWarmUpStartsOneEngineThatTheNextUseTakesOver) {
  PrivateClamdOptions o = Options();
  o.idle = 300ms;
  PrivateClamd engine(o);
  engine.Warm();
  engine.Warm();  // again while it starts: nothing more
  EXPECT_TRUE(engine.Resident());
  const Result<PrivateLease> lease = engine.Acquire();
  ASSERT_TRUE(lease) << lease.error().message();
  EXPECT_EQ(engine.starts(), 1u);
  EXPECT_EQ(lease->start, 1u);
  EXPECT_TRUE(clamd::Ping(lease->address, {}).has_value());
  ASSERT_TRUE(lease->answers.has_value());
  ASSERT_TRUE(lease->answers->probe) << lease->answers->probe.error().message();
  EXPECT_EQ(clamd::JudgeProbe(*lease->answers->probe), clamd::ProbeAnswer::kAlerts)
      << lease->answers->probe->signature;
  ASSERT_TRUE(lease->answers->version) << lease->answers->version.error().message();
  EXPECT_EQ(lease->answers->version->rfind("ClamAV ", 0), 0u) << *lease->answers->version;
  engine.Release();
  const Result<PrivateLease> again = engine.Acquire();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->start, 1u);
  EXPECT_FALSE(again->answers.has_value());
  engine.Release();
  ASSERT_TRUE(WaitUntil([&] { return !engine.Running(); }, 30s));  // idle: stopped
  // Warmed and never used: it stops all the same.
  engine.Warm();
  ASSERT_TRUE(WaitUntil([&] { return engine.Running(); }, 30s));
  EXPECT_EQ(engine.starts(), 2u);
  EXPECT_TRUE(WaitUntil([&] { return !engine.Running(); }, 30s));
}

// A warm-up in progress when the engine is destroyed ends at once, whether
// it waits for the PING (a stand-in that never answers) or for the answer
// to its probe (a stand-in whose socket leads to a peer that answers PING
// and then nothing, with a probe timeout far beyond the test's).
TEST_F(PrivateClamdTest, AWarmUpDoesNotHoldUpTheEnd) {
  clamd::testing::TestPeer silent(clamd::testing::TestPeer::Act::kSilent, "");
  for (const bool pings : {false, true}) {
    SCOPED_TRACE(pings ? "while its probe waits" : "while its PING waits");
    PrivateClamdOptions o = Options();
    o.clamd = dir_ / "slow-clamd";
    o.probeTimeouts.reply = 10min;
    const std::string link = pings ? "ln -s " + silent.address().path + " " + o.runtimeDir + "/clamd.sock\n" : "";
    test_support::WriteFile(o.clamd, "#!/bin/sh\n" + link + "exec sleep 600\n", 0755);
    auto engine = std::make_unique<PrivateClamd>(o);
    engine->Warm();
    ASSERT_TRUE(WaitUntil([&] { return pings ? silent.scans() == 1 : engine->starts() == 1; }, 30s));
    std::atomic<bool> gone{false};
    std::thread end([&] {
      engine.reset();
      gone.store(true);
    });
    const bool ended = WaitUntil([&] { return gone.load(); }, 60s);
    end.join();  // after the 10 minutes at the worst, so the test still ends
    EXPECT_TRUE(ended) << "the end waited for the start";
  }
}

}  // namespace
}  // namespace vs::engine
