// Never forget a file that could not be scanned: with clamscan missing, a
// detected file in Documents fails every retry; it stays owed in the state
// folder, and the next start scans it, even when the quiet mark has moved
// past it. The watching stage runs in this process (short retry delays), in
// the sandbox, with the real watcher, sudo and clamscan.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "gate/client/gate_setup.h"
#include "scan/owed_files.h"
#include "pipeline/quiet_mark.h"
#include "pipeline/watching.h"

namespace vs::e2e {
namespace {

// One run of the watching stage on its own thread, until Close.
class Stage {
 public:
  Stage(const std::string& home, pipeline::WatchingOptions options) {
    options.notifySend = "notify-send";
    options.quietCheck = 50ms;
    options.worker.sleep = [](std::chrono::milliseconds) {};
    options.worker.print = [this](std::string_view text) {
      std::lock_guard lock(mu_);
      printed_ += text;
    };
    options.worker.warn = [this](std::string_view text) {
      std::lock_guard lock(mu_);
      warned_ += std::string(text) + "\n";
    };
    options.started = [this](fs::FileWatcher& w) { watcher_ = &w; };
    thread_ = std::thread([this, home, options = std::move(options)]() mutable {
      status_ = pipeline::RunWatching({"Documents"}, home, DaemonDir(), std::move(options));
    });
    EXPECT_TRUE(WaitUntil([&] { return watcher_.load() != nullptr; }));
  }
  ~Stage() { Close(); }
  void Close() {
    if (!thread_.joinable()) return;
    if (watcher_.load() != nullptr) (void)watcher_.load()->CloseWatcher("*");
    thread_.join();
  }
  std::string Printed() {
    std::lock_guard lock(mu_);
    return printed_;
  }
  std::string Warned() {
    std::lock_guard lock(mu_);
    return warned_;
  }
  bool WaitForPrinted(const std::string& text) {
    return WaitUntil([&] { return Printed().find(text) != std::string::npos; });
  }
  bool WaitForWarned(const std::string& text) {
    return WaitUntil([&] { return Warned().find(text) != std::string::npos; });
  }

 private:
  std::mutex mu_;
  std::string printed_;  // guarded by mu_
  std::string warned_;   // guarded by mu_
  std::atomic<fs::FileWatcher*> watcher_{nullptr};
  std::atomic<int> status_{-1};
  std::thread thread_;
};

TEST_F(ServiceTest, AFileWithoutAVerdictIsOwedAcrossARestart) {
  VS_E2E_ENTER_SANDBOX();
  MakeHome(home_);
  const std::string state = home_ + "/.local/state/virusscan";
  const std::string file = documents_ + "/invoice.doc";
  (void)gate_client::SetUpQuarantine(kQuarantine, "sudo", GatePath());  // start-up's part, before the watching stage
  ASSERT_EQ(::rename("/usr/bin/clamscan", "/usr/bin/clamscan.away"), 0);
  {
    pipeline::WatchingOptions options;
    options.worker.retryDelays = {10ms, 10ms, 10ms};
    Stage stage(home_, std::move(options));
    WriteFile(file, infected_);
    ASSERT_TRUE(stage.WaitForPrinted("still no verdict after 3 retries: owed")) << stage.Printed();
    EXPECT_EQ(stage.Printed().find("given up"), std::string::npos) << stage.Printed();
    // Told once: how many, and the last failure. The worker prints the
    // file's line before it warns, so wait for the warning too.
    EXPECT_TRUE(stage.WaitForWarned("1 file has no verdict after every retry")) << stage.Warned();
    const std::string warned = stage.Warned();
    EXPECT_NE(warned.find("1 file has no verdict after every retry"), std::string::npos) << warned;
    EXPECT_NE(warned.find("clamscan"), std::string::npos) << warned;
    EXPECT_TRUE(WaitForNotice("Warning: Some Files Are Not Scanned Yet", warned.substr(0, warned.size() - 1)))
        << DescribeNotices(ReadNotices());
    stage.Close();
  }
  const Result<scan::OwedState> owed = scan::LoadOwed(state);
  ASSERT_TRUE(owed) << owed.error().message();
  EXPECT_EQ(owed->paths, std::set<std::string>{file});
  // Even with the mark past the file, the owed list brings it back.
  ASSERT_TRUE(pipeline::StoreQuietMark(state, WallNanos() + 3'600'000'000'000));
  ASSERT_EQ(::rename("/usr/bin/clamscan.away", "/usr/bin/clamscan"), 0);
  Stage again(home_, pipeline::WatchingOptions{});
  EXPECT_TRUE(again.WaitForPrinted(ReportText(file, 1))) << again.Printed();
  EXPECT_FALSE(Exists(file));
  EXPECT_TRUE(WaitUntil([&] {
    const Result<scan::OwedState> left = scan::LoadOwed(state);
    return left && left->paths.empty();
  }));
}

}  // namespace
}  // namespace vs::e2e
