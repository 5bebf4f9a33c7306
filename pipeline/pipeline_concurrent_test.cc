#include "pipeline/pipeline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "output/report.h"
#include "scan/test_engine.h"
#include "test_support/test_util.h"

namespace vs::pipeline {
namespace {

using test_support::ReadCalls;
using vs::TempDir;
using vs::WaitUntil;
using test_support::WriteFile;
using test_support::WriteRecorder;

// The whole pipeline on the wall clock, fed by the tracker's callbacks as the
// watcher would call them. The sudo stand-in logs each scanned path (the test
// needs to see which scans ran) and, while the FIFO "gate" exists, blocks on
// it, so the test can hold a scan in progress.
class PipelineTest : public ::testing::Test {
 protected:
  PipelineOptions Options() {
    WriteFile(dir_ / "output", "\n--- SCAN SUMMARY ---\nInfected files: 0\n");
    const std::string gate = dir_ / "gate";
    const std::string sudo =
        WriteRecorder(dir_ / "sudo", dir_ / "sudo.log",
                      "if [ -p '" + gate + "' ]; then cat '" + gate + "' >/dev/null; fi\ncat '" +
                          dir_ / "output" + "'\n");
    PipelineOptions o;
    o.downloadDir = dir_ / "h/Downloads";
    o.notices = {.rootDir = "/opt/vs", .command = "/nonexistent/notify-send"};
    o.worker = {.engine = scan::CommandEngineFor(sudo, "/gate"),
                .print = [this](std::string_view s) {
                  std::lock_guard lock(mu_);
                  printed_ += s;
                },
                .sleep = [](std::chrono::milliseconds) {}};
    return o;
  }
  // Returns a real file at `rel` in the scratch home: the worker scans only
  // regular files.
  std::string H(const std::string& rel) {
    for (const char* sub : {"h", "h/Downloads", "h/Documents"}) ::mkdir((dir_ / sub).c_str(), 0755);
    WriteFile(dir_ / ("h/" + rel), "content\n");
    return dir_ / ("h/" + rel);
  }
  std::vector<std::string> Scanned() {
    std::vector<std::string> out;
    for (const auto& call : ReadCalls(dir_ / "sudo.log")) out.push_back(call.back());
    return out;
  }

  TempDir dir_;
  std::mutex mu_;
  std::string printed_;  // guarded by mu_
};

TEST_F(PipelineTest, AChangedFileIsScannedOnceItSettles) {
  Pipeline pipeline(Options());
  pipeline.Start();
  const std::string a = H("Downloads/a.zip");
  const std::string b = H("Documents/b.pdf");
  pipeline.tracker().OnFileChange(a);
  pipeline.tracker().OnFileChange(b);
  ASSERT_TRUE(WaitUntil([&] { return Scanned().size() == 2; }));
  pipeline.Shutdown();
  std::vector<std::string> got = Scanned();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{b, a}));
  EXPECT_FALSE(pipeline.state().changes.hasFiles().Has(a));
  EXPECT_FALSE(pipeline.state().changes.newFiles().Has(a));
}

// Shutdown while a scan runs and the settle loop waits for the worker with
// the next file settled behind it: the scan runs to its end, and neither
// thread is left waiting.
TEST_F(PipelineTest, ShutdownDuringAScanDoesNotHang) {
  const std::string gate = dir_ / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  Pipeline pipeline(Options());
  pipeline.Start();
  pipeline.tracker().OnFileChange(H("Downloads/first"));
  pipeline.tracker().OnFileChange(H("Downloads/second"));
  // With a file pending, the loop's only wait is the one for the worker.
  ASSERT_TRUE(WaitUntil([&] {
    return Scanned().size() == 1 && pipeline.state().changes.newFiles().Size() == 1 &&
           pipeline.tracker().stage().Read().stage == Stage::kWaiting;
  }));
  std::thread shutdown([&] { pipeline.Shutdown(); });
  // Open the gate once: the held scan ends, later ones don't block.
  const int fd = ::open(gate.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ::unlink(gate.c_str());
  ::close(fd);
  shutdown.join();
  EXPECT_FALSE(pipeline.state().running.load());
  EXPECT_GE(Scanned().size(), 1u);  // the second one only if it won the queue
  std::lock_guard lock(mu_);
  EXPECT_EQ(printed_.substr(0, output::ReportText(Scanned()[0], 0).size()), output::ReportText(Scanned()[0], 0));
}

TEST_F(PipelineTest, ShutdownWithoutStartAndTwiceReturns) {
  Pipeline never(Options());
  never.Shutdown();
  Pipeline twice(Options());
  twice.Start();
  twice.Shutdown();
  twice.Shutdown();
  EXPECT_TRUE(Scanned().empty());
}

// A stop request while a scan runs and another file waits behind it: the
// scan may use its grace time, then it is ended through the scan command
// (SIGTERM to the stand-in, as sudo would pass it on); its failure is
// printed, the waiting file is not scanned and stays pending.
TEST_F(PipelineTest, StopEndsAScanThatOutlastsItsGrace) {
  PipelineOptions o = Options();
  o.worker.engine = scan::CommandEngineFor(WriteRecorder(dir_ / "slow-sudo", dir_ / "sudo.log", "exec sleep 600\n"), "/gate");
  Pipeline pipeline(std::move(o));
  pipeline.Start();
  const std::string slow = H("Downloads/slow"), behind = H("Downloads/behind");
  pipeline.tracker().OnFileChange(slow);
  pipeline.tracker().OnFileChange(behind);
  ASSERT_TRUE(WaitUntil([&] { return Scanned().size() == 1 && pipeline.worker().Busy(); }));
  EXPECT_FALSE(pipeline.Quiet());
  EXPECT_FALSE(pipeline.ShutdownWithin(std::chrono::milliseconds(300)));
  EXPECT_EQ(Scanned().size(), 1u);
  EXPECT_FALSE(pipeline.worker().Busy());
  const std::string waiting = Scanned()[0] == slow ? behind : slow;
  EXPECT_TRUE(pipeline.state().changes.newFiles().Has(waiting));
  std::lock_guard lock(mu_);
  EXPECT_NE(printed_.find("signal"), std::string::npos) << printed_;
}

TEST_F(PipelineTest, StopLetsAScanFinishWithinItsGraceAndIsQuietAfter) {
  const std::string gate = dir_ / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  Pipeline pipeline(Options());
  pipeline.Start();
  EXPECT_TRUE(WaitUntil([&] { return pipeline.Quiet(); }));
  const std::string only = H("Downloads/only");
  pipeline.tracker().OnFileChange(only);
  ASSERT_TRUE(WaitUntil([&] { return Scanned().size() == 1; }));
  bool finished = false;
  std::thread stop([&] { finished = pipeline.ShutdownWithin(std::chrono::seconds(60)); });
  const int fd = ::open(gate.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ::unlink(gate.c_str());
  ::close(fd);
  stop.join();
  EXPECT_TRUE(finished);
  EXPECT_TRUE(pipeline.Quiet());
  std::lock_guard lock(mu_);
  EXPECT_EQ(printed_, output::ReportText(only, 0));
}

}  // namespace
}  // namespace vs::pipeline
