// Cancelling the clamd engine from another thread while a request waits on
// an engine that never answers, as the service's stop does.
#include <signal.h>

#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include "base/wait_until.h"
#include "clamd/test_engine.h"
#include "engine/test_file.h"
#include "engine/clamd_engine.h"
#include "test_support/test_util.h"

namespace vs::engine {
namespace {

using namespace std::chrono_literals;

class CountingCommand final : public ScanEngine {
 public:
  Outcome Scan(const FileToScan&) override {
    scans.fetch_add(1);
    return {};
  }
  void Cancel() override { cancels.fetch_add(1); }
  std::atomic<int> scans{0};
  std::atomic<int> cancels{0};
};

TEST(ClamdEngineCancel, EndsARequestInProgressAndEveryLaterOne) {
  clamd::testing::TestEngine engine;
  ASSERT_TRUE(engine.ok()) << engine.failure();
  TempDir dir;
  test_support::WriteFile(dir / "f", "content\n");
  // Stopped, the engine accepts the connection and never answers; only the
  // cancel can end the request before the ten-minute reply limit.
  ASSERT_EQ(::kill(engine.pid(), SIGSTOP), 0);
  auto command = std::make_shared<CountingCommand>();
  ClamdEngine client({.address = engine.local(),
                      .limits = clamd::kCautiousLimits,
                      .timeouts = {.reply = std::chrono::minutes(10)}},
                     command);
  std::future<Outcome> scan = std::async(std::launch::async, [&] { return ScanPath(client, dir / "f"); });
  // Whether the cancel lands before or during the request, the scan fails.
  EXPECT_EQ(scan.wait_for(100ms), std::future_status::timeout);
  client.Cancel();
  ASSERT_TRUE(WaitUntil([&] { return scan.wait_for(0ms) == std::future_status::ready; }, 60s));
  const Outcome out = scan.get();
  EXPECT_EQ(out.verdict, Verdict::kFailed);
  EXPECT_EQ(out.failure, "no verdict");
  EXPECT_EQ(command->cancels.load(), 1);

  const Outcome later = ScanPath(client, dir / "f");
  EXPECT_EQ(later.verdict, Verdict::kFailed);
  EXPECT_EQ(later.detail, "the service is stopping");
  EXPECT_EQ(command->scans.load(), 0);  // never handed to the command instead
  engine.Kill();
}

}  // namespace
}  // namespace vs::engine
