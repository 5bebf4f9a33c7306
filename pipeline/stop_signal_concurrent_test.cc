// Stop requests by real signals sent to this process. The signals are
// blocked before main, as the service's main blocks them before any thread
// starts, so a signal the reader misses stays pending instead of ending the
// test; every test runs in a process of its own (one gtest filter each).
#include "pipeline/stop_signal.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/wait_until.h"

namespace vs::pipeline {
namespace {

using namespace std::chrono_literals;

const bool kBlocked = (BlockStopSignals(), true);

// What the callbacks saw: the signals, and whether they ran on a thread
// other than the test's.
class Calls {
 public:
  std::function<void(int)> OnStop() { return recorder(stops_); }
  std::function<void(int)> OnAgain() { return recorder(agains_); }
  std::vector<int> stops() {
    std::lock_guard<std::mutex> lock(mu_);
    return stops_;
  }
  std::vector<int> agains() {
    std::lock_guard<std::mutex> lock(mu_);
    return agains_;
  }
  bool onTestThread() {
    std::lock_guard<std::mutex> lock(mu_);
    return onTestThread_;
  }
 private:
  std::function<void(int)> recorder(std::vector<int>& into) {
    return [this, &into](int sig) {
      std::lock_guard<std::mutex> lock(mu_);
      into.push_back(sig);
      if (std::this_thread::get_id() == test_) onTestThread_ = true;
    };
  }

  std::mutex mu_;
  std::vector<int> stops_;
  std::vector<int> agains_;
  bool onTestThread_ = false;
  const std::thread::id test_ = std::this_thread::get_id();
};

bool Pending(int sig) {
  sigset_t set;
  ::sigemptyset(&set);
  ::sigpending(&set);
  return ::sigismember(&set, sig) == 1;
}

struct SignalCase {
  const char* name;
  bool withAgain;
  std::vector<int> sent;  // in order, each read before the next is sent
};

// The first stop signal asks for the orderly stop, the second (when there is
// a callback for it) for a hurried one, and later ones change nothing.
TEST(StopSignals, FirstStopsSecondHurriesLaterOnesAreIgnored) {
  ASSERT_TRUE(kBlocked);
  const SignalCase cases[] = {
      {"term_term_term", true, {SIGTERM, SIGTERM, SIGTERM, SIGTERM}},
      {"int_then_term", true, {SIGINT, SIGTERM, SIGINT}},
      {"term_then_int", true, {SIGTERM, SIGINT}},
      {"only_one", true, {SIGINT}},
      {"no_second_callback", false, {SIGTERM, SIGINT, SIGTERM}},
  };
  for (const SignalCase& c : cases) {
    SCOPED_TRACE(c.name);
    Calls calls;
    {
      StopSignals signals(calls.OnStop(),
                          c.withAgain ? calls.OnAgain() : std::function<void(int)>{});
      for (std::size_t i = 0; i < c.sent.size(); ++i) {
        const int sig = c.sent[i];
        ASSERT_EQ(::kill(::getpid(), sig), 0);
        // Two signals pending at once would merge into one: each is read
        // before the next is sent.
        ASSERT_TRUE(WaitUntil([&] { return !Pending(sig); })) << "signal " << i << " was never read";
        if (i == 0) {
          ASSERT_TRUE(WaitUntil([&] { return calls.stops().size() == 1; }));
          EXPECT_EQ(calls.stops()[0], sig);
        } else if (i == 1 && c.withAgain) {
          ASSERT_TRUE(WaitUntil([&] { return calls.agains().size() == 1; }));
          EXPECT_EQ(calls.agains()[0], sig);
        }
      }
    }  // joins the reader: every callback it was going to run has run
    EXPECT_EQ(calls.stops(), std::vector<int>{c.sent[0]});
    if (c.withAgain && c.sent.size() >= 2) {
      EXPECT_EQ(calls.agains(), std::vector<int>{c.sent[1]});
    } else {
      EXPECT_TRUE(calls.agains().empty());
    }
    EXPECT_FALSE(calls.onTestThread());
  }
}

// A service that stops for another reason (its roots are gone) ends the
// reader without any signal; made and ended in quick succession, so a wake
// that could be lost before the reader first waits would hang here.
TEST(StopSignals, EndsPromptlyWithoutASignal) {
  ASSERT_TRUE(kBlocked);
  for (int round = 0; round < 50; ++round) {
    Calls calls;
    const auto start = std::chrono::steady_clock::now();
    { StopSignals signals(calls.OnStop(), calls.OnAgain()); }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "round " << round;
    EXPECT_TRUE(calls.stops().empty());
  }
}

// Each reader reads only while it lives: a signal sent after one ended
// waits, blocked, for the next reader, which takes it as its first.
TEST(StopSignals, ASignalAfterTheEndWaitsForTheNextReader) {
  ASSERT_TRUE(kBlocked);
  Calls first;
  { StopSignals signals(first.OnStop()); }
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  EXPECT_TRUE(Pending(SIGINT));
  Calls second;
  StopSignals signals(second.OnStop());
  ASSERT_TRUE(WaitUntil([&] { return second.stops().size() == 1; }));
  EXPECT_EQ(second.stops()[0], SIGINT);
  EXPECT_TRUE(first.stops().empty());
}

}  // namespace
}  // namespace vs::pipeline
