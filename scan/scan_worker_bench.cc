// The service's own work per file with a loaded engine: the scan worker's
// whole road for one settled file (the link-free open, the engine's choice
// and proof, the FILDES round trip, the report written out, the retry and
// owed bookkeeping) against a bare FILDES client on the same clamd (open,
// connect, "zFILDES", the descriptor, the reply, close). Both run side by
// side, interleaved file by file over the same 200 files, so that the
// engine's own time cancels out; "own_us" is what the worker adds.
//
//   build/rel/scan/scan_worker_bench
//   VS_BENCH_DATABASE=/var/lib/clamav build/rel/scan/scan_worker_bench   # a real-size set too
//
// The hand-off from the settle loop to the worker is measured on its own in
// settle/settle_handoff_bench; the pause after each scan is not the
// worker's work and is left out here.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/clock.h"
#include "clamd/clamd.h"
#include "clamd/test_engine.h"
#include "engine/command_engine.h"
#include "engine/engine_choice.h"
#include "output/notice.h"
#include "scan/scan_worker.h"
#include "settle/change_book.h"
#include "settle/handoff.h"

namespace {

constexpr int kFiles = 200;  // one drop, as in the service's benchmarks

std::int64_t threadCpuNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

std::int64_t wallNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// What clamdscan --fdpass does for one file, and nothing more; false when
// the engine did not answer OK.
bool bareFildes(const std::string& socketPath, const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
  bool ok = fd >= 0 && s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::send(s, "zFILDES", 8, MSG_NOSIGNAL) == 8;
  if (ok) {
    const vs::clamd::DescriptorMessage message(fd);
    ok = ::sendmsg(s, message.get(), MSG_NOSIGNAL) == 1;
  }
  std::string reply;
  char buf[512];
  for (ssize_t n; ok && (n = ::recv(s, buf, sizeof buf, 0)) > 0;) {
    reply.append(buf, static_cast<std::size_t>(n));
    if (reply.back() == '\0') break;
  }
  if (s >= 0) ::close(s);
  if (fd >= 0) ::close(fd);
  return ok && reply.size() > 3 && reply.compare(reply.size() - 4, 3, " OK") == 0;
}

void BM_WorkerOverBareFildes(benchmark::State& state) {
  // An engine that alerts on its limits, so that its OK counts.
  vs::clamd::testing::TestEngineOptions engineOptions{.extraConfig = "AlertExceedsMax yes\n"};
  if (const char* db = std::getenv("VS_BENCH_DATABASE")) engineOptions.copyDatabaseFrom = db;
  vs::clamd::testing::TestEngine clamd(engineOptions);
  if (!clamd.ok()) {
    state.SkipWithError(("no clamd: " + clamd.failure()).c_str());
    return;
  }
  const std::string root = clamd.dir() + "/Pictures";
  ::mkdir(root.c_str(), 0755);
  std::vector<std::string> files;
  for (int i = 0; i < kFiles; ++i) {
    files.push_back(root + "/photo-" + std::to_string(i) + ".jpg");
    const int fd = ::open(files.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const std::string body = "not really a photo " + std::to_string(i) + "\n";
    (void)!::write(fd, body.data(), body.size());
    ::close(fd);
  }

  // The service's own engine choice, its system engine named as the
  // service's setting names one; clamscan is never reached here.
  auto command = std::make_shared<vs::engine::CommandEngine>();
  auto engine = std::make_shared<vs::engine::ChoosingEngine>(
      vs::engine::EngineChoiceOptions{.setting = clamd.local().path, .configFile = clamd.configFile()}, command,
      [](std::size_t) { return std::size_t{0}; });
  vs::settle::ChangeBook book;
  vs::settle::Handoff handoff;
  vs::output::DesktopNotices notices({.rootDir = clamd.dir(), .command = "/bin/true"});
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  vs::scan::ScanWorker worker(book, handoff, notices, clamd.dir() + "/Downloads",
                              {.engine = engine,
                               .pause = std::chrono::milliseconds(0),
                               .print = [devNull](std::string_view text) { (void)!::write(devNull, text.data(), text.size()); },
                               .sleep = [](std::chrono::milliseconds) {},
                               .roots = {root},
                               .retryDelays = {},
                               .owedRetry = std::chrono::milliseconds(0)});
  // The first file proves the engine (the alert probe, VERSION): once per
  // engine, not per file.
  if (const vs::engine::Outcome first = worker.Scan(files[0]); first.verdict != vs::engine::Verdict::kClean) {
    state.SkipWithError(("the first file was not judged clean: " + first.failure + ": " + first.detail).c_str());
    return;
  }

  std::int64_t bareWall = 0, bareCpu = 0, workerWall = 0, workerCpu = 0, count = 0;
  for (auto _ : state) {
    for (const std::string& file : files) {
      std::int64_t w = wallNanos(), c = threadCpuNanos();
      if (!bareFildes(clamd.local().path, file)) state.SkipWithError("the bare client got no OK");
      bareWall += wallNanos() - w;
      bareCpu += threadCpuNanos() - c;
      w = wallNanos();
      c = threadCpuNanos();
      if (worker.Scan(file).verdict != vs::engine::Verdict::kClean) state.SkipWithError("a file was not clean");
      workerWall += wallNanos() - w;
      workerCpu += threadCpuNanos() - c;
      ++count;
    }
  }
  const double n = static_cast<double>(count);
  state.counters["bare_us"] = static_cast<double>(bareWall) / n / 1000;
  state.counters["worker_us"] = static_cast<double>(workerWall) / n / 1000;
  state.counters["own_us"] = static_cast<double>(workerWall - bareWall) / n / 1000;
  state.counters["bare_cpu_us"] = static_cast<double>(bareCpu) / n / 1000;
  state.counters["worker_cpu_us"] = static_cast<double>(workerCpu) / n / 1000;
  state.counters["ratio"] = static_cast<double>(workerWall) / static_cast<double>(bareWall);
  ::close(devNull);
}
BENCHMARK(BM_WorkerOverBareFildes)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
