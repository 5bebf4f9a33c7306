// The hand-off of settled files from the settle loop to the scan worker: the
// real tracker, change book and queue, with a taker thread that plays the
// worker (take, check, "scan" by sleeping the given microseconds). Counted
// per file: how often each of the two threads blocked (voluntary context
// switches, the scan's own sleep not counted): every block is a wake-up that
// another thread, or the kernel's timer, had to give.
//
//   build/rel/settle/settle_handoff_bench
//   perf stat -e syscalls:sys_enter_futex build/rel/settle/settle_handoff_bench --benchmark_filter=Drop/200
//
// One run here (4,000 files each; futex calls counted by perf, per thread),
// per file, before (the loop put each file and waited for its take) -> now:
//   drop of 200, 200 us scans:   loop 3.06 blocks, 9.3 futex -> 0.01, 0.05;
//                                worker 3.46 blocks, 9.4 futex -> 0.00, 0.02
//   one at a time, 200 us scans: loop 4.05 blocks, 6.8 futex -> 2.01, 4.2;
//                                worker 1.07 blocks, 4.9 futex -> 0.81, 2.6
// In a drop the worker now takes each next file itself; one at a time, the
// loop hands each over with one wake of the worker (the loop's two other
// blocks are its waits for the next change and for the benchmark's Wake;
// one of the worker's futex calls is the benchmark's own end-of-round wake).
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/clock.h"
#include "settle/change_book.h"
#include "settle/handoff.h"
#include "settle/tracker.h"

namespace {

using vs::settle::ChangeBook;
using vs::settle::Handoff;
using vs::settle::Tracker;

constexpr int kFiles = 200;  // one drop, as in the daemon's benchmarks

std::int64_t blocksOfThisThread() {
  rusage ru{};
  ::getrusage(RUSAGE_THREAD, &ru);
  return ru.ru_nvcsw;
}

// The settle loop on its thread and a taker thread playing the worker (take,
// check, "scan" by sleeping); `round` makes each round's files.
class Bench {
 public:
  explicit Bench(std::chrono::microseconds scan)
      : scan_(scan), settle_([this] { runSettle(); }), worker_([this] { runWorker(); }) {}
  ~Bench() { Finish(); }

  // Ends both threads (once); their block counts are final after it.
  void Finish() {
    if (!settle_.joinable()) return;
    running_ = false;
    tracker_.Wake();
    (void)queue_.Put("");
    queue_.Stop();
    settle_.join();
    worker_.join();
  }

  // Records `files` changes, moves the clock past their settle time, wakes
  // the loop and returns once the worker has scanned them all.
  void Round(int files) {
    for (int i = 0; i < files; ++i) tracker_.OnFileChange("/h/Pictures/" + std::to_string(next_++));
    clock_.AdvanceMillis(1001);
    {
      std::lock_guard<std::mutex> lock(mu_);
      want_ = files;
    }
    tracker_.Wake();
    std::unique_lock<std::mutex> lock(mu_);
    done_.wait(lock, [&] { return scanned_ == want_; });
    scanned_ = 0;
  }
  void Report(benchmark::State& state, std::int64_t files) {
    Finish();
    const auto perFile = [&](std::int64_t n) {
      return benchmark::Counter(static_cast<double>(n) / static_cast<double>(files));
    };
    state.counters["settle_blocks_per_file"] = perFile(settleBlocks_);
    state.counters["worker_blocks_per_file"] = perFile(workerBlocks_);
    state.SetItemsProcessed(files);
  }

 private:
  void runSettle() {
    const std::int64_t before = blocksOfThisThread();
    tracker_.RunSettleLoop(running_);
    settleBlocks_ = blocksOfThisThread() - before;
  }
  void runWorker() {
    std::int64_t own = 0;  // blocks outside the queue: the scan's sleep, the count's lock
    const std::int64_t before = blocksOfThisThread();
    while (std::optional<std::string> file = queue_.Take()) {
      if (file->empty()) break;
      (void)book_.TakeForScan(*file);
      const std::int64_t at = blocksOfThisThread();
      if (scan_.count() > 0) std::this_thread::sleep_for(scan_);
      bool last = false;
      {
        std::lock_guard<std::mutex> lock(mu_);
        last = ++scanned_ == want_;
      }
      if (last) done_.notify_one();  // once a round: the bench's own wakes stay out of the count
      own += blocksOfThisThread() - at;
    }
    workerBlocks_ = blocksOfThisThread() - before - own;
  }

  const std::chrono::microseconds scan_;
  vs::ManualClock clock_{std::int64_t{1'700'000'000'000} * 1'000'000};
  ChangeBook book_{clock_};
  Handoff queue_;
  Tracker tracker_{book_, queue_};
  std::atomic<bool> running_{true};
  std::mutex mu_;
  std::condition_variable done_;
  int scanned_ = 0;  // guarded by mu_
  int want_ = 0;     // guarded by mu_
  int next_ = 0;     // the main thread's
  std::int64_t settleBlocks_ = 0, workerBlocks_ = 0;  // written by their threads before they end
  std::thread settle_, worker_;
};

// A drop of 200 files at once: a backlog the worker works through.
void BM_Drop(benchmark::State& state) {
  Bench bench{std::chrono::microseconds(state.range(0))};
  std::int64_t files = 0;
  for (auto _ : state) {
    bench.Round(kFiles);
    files += kFiles;
  }
  bench.Report(state, files);
}

// One file at a time, each settling while the worker waits: the loop hands
// it over. (The loop's own block per file is its wait for the next change,
// which the benchmark's Wake ends; the worker's is its wait for the file.)
void BM_OneAtATime(benchmark::State& state) {
  Bench bench{std::chrono::microseconds(state.range(0))};
  std::int64_t files = 0;
  for (auto _ : state) {
    bench.Round(1);
    ++files;
  }
  bench.Report(state, files);
}

// Fixed numbers of rounds (4,000 files), so that a system call count taken
// from outside (perf stat -e syscalls:sys_enter_futex) divides by a known number.
BENCHMARK(BM_Drop)->Arg(0)->Arg(200)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OneAtATime)->Arg(200)->Iterations(4000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
