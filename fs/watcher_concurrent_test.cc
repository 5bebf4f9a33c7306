// The watcher with events flowing from several threads: several roots,
// callbacks replaced and roots closed while events arrive, a queue overflow.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "fs/fs.h"
#include "fs/watcher_test_util.h"

namespace vs::fs {
namespace {

using testing::Call;
using testing::Recorder;
using testing::TempDir;
using testing::WaitUntil;

class WatcherConcurrent : public ::testing::Test, protected testing::Harness {};

// Creates files until told to stop (or `limit` files are made); each file is
// made without a write, so it queues one IN_CREATE.
class Writer {
 public:
  Writer(const TempDir& tmp, std::string folder, int limit = 1 << 30)
      : thread_([this, &tmp, folder = std::move(folder), limit] {
          for (int i = 0; i < limit && !stop_; ++i) {
            tmp.Write(folder + "/w" + std::to_string(i));
            made_ = i + 1;
          }
        }) {}
  ~Writer() { Stop(); }
  // Waits until the writer has made its files.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  void Stop() {
    stop_ = true;
    Join();
  }
  int made() const { return made_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> made_{0};
  std::thread thread_;  // last: starts after the flags exist
};

TEST_F(WatcherConcurrent, SeveralRootsWithTheirOwnWritersSeeEveryFile) {
  constexpr int kRoots = 4, kFiles = 300;
  std::vector<std::thread> watchers;
  for (int r = 0; r < kRoots; ++r) {
    const std::string root = tmp.Mkdir("r" + std::to_string(r));
    watchers.emplace_back([&, root] { EXPECT_TRUE(w->WatchDir(root).has_value()); });
  }
  for (std::thread& t : watchers) t.join();
  {
    std::vector<std::unique_ptr<Writer>> writers;
    for (int r = 0; r < kRoots; ++r) writers.push_back(std::make_unique<Writer>(tmp, "r" + std::to_string(r), kFiles));
    for (auto& writer : writers) writer->Join();
  }
  for (int r = 0; r < kRoots; ++r) {
    for (int i = 0; i < kFiles; ++i) {
      const std::string f = tmp.Path("r" + std::to_string(r) + "/w" + std::to_string(i));
      ASSERT_TRUE(rec.WaitForCall("file", f, "CREATE")) << f;
    }
  }
}

TEST_F(WatcherConcurrent, CallbacksReplacedWhileEventsFlowSeeEachEventOnce) {
  constexpr int kFiles = 2000;
  // Not the fixture's watcher or recorder: this watcher must go before both
  // recorders its callbacks use.
  Recorder first, second;
  auto watcher = Watcher();
  const std::string root = tmp.Mkdir("root");
  ASSERT_TRUE(watcher->WatchDir(root).has_value());
  auto into = [](Recorder& r) {
    return [&r](const std::string& p, const std::string& op) { r.Record("file", p, op); };
  };
  watcher->OnAny = [&first](const std::string& p, const std::string& op) { first.Record("any", p, op); };
  watcher->OnFileChange = into(first);
  Writer writer(tmp, "root", kFiles);
  for (int i = 1; writer.made() < kFiles; ++i) watcher->OnFileChange = into(i % 2 == 0 ? first : second);
  watcher->OnFileChange = into(first);
  ASSERT_TRUE(first.Drain(root));
  std::set<std::string> seen;
  std::size_t calls = 0;
  for (Recorder* r : {&first, &second}) {
    for (const Call& c : r->Calls()) {
      if (c.slot != "file" || c.path.find("/w") == std::string::npos) continue;
      seen.insert(c.path);
      ++calls;
    }
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kFiles));
  EXPECT_EQ(calls, static_cast<std::size_t>(kFiles));  // old or new callback, never both
}

TEST_F(WatcherConcurrent, CloseAllWhileEventsFlowEndsEveryThread) {
  constexpr int kRoots = 3;
  std::vector<std::unique_ptr<Writer>> writers;
  for (int r = 0; r < kRoots; ++r) {
    const std::string folder = "r" + std::to_string(r);
    ASSERT_TRUE(w->WatchDir(tmp.Mkdir(folder)).has_value());
    writers.push_back(std::make_unique<Writer>(tmp, folder));
  }
  ASSERT_TRUE(rec.WaitFor([](const std::vector<Call>& calls) { return calls.size() > 100; }));
  std::thread waiter([&] { w->Wait(); });
  ASSERT_TRUE(w->CloseWatcher("*").has_value());
  waiter.join();
  EXPECT_TRUE(w->Roots().empty());
  // Events keep coming, so each thread meets its next one and ends.
  EXPECT_TRUE(WaitUntil([&] { return w->Stats().eventThreads == 0; }));
}

TEST_F(WatcherConcurrent, DestroyingTheWatcherWhileEventsFlowEndsEveryThread) {
  ASSERT_TRUE(w->WatchDir(tmp.Mkdir("a")).has_value());
  ASSERT_TRUE(w->WatchDir(tmp.Mkdir("b")).has_value());
  Writer wa(tmp, "a"), wb(tmp, "b");
  ASSERT_TRUE(rec.WaitFor([](const std::vector<Call>& calls) { return calls.size() > 100; }));
  w.reset();  // joins both event threads while callbacks run
  const std::size_t after = rec.Calls().size();
  wa.Stop();
  wb.Stop();
  EXPECT_EQ(rec.Calls().size(), after);
}

int maxQueuedEvents() {
  std::ifstream in("/proc/sys/fs/inotify/max_queued_events");
  int n = 0;
  in >> n;
  return n;
}

TEST_F(WatcherConcurrent, QueueOverflowIsAnsweredByARescanThatReportsEveryFile) {
  const int queued = maxQueuedEvents();
  if (queued <= 0 || queued > 200'000) GTEST_SKIP() << "kernel queue of " << queued << " events";
  const int files = queued + 4000;
  const std::string root = tmp.Mkdir("root");
  tmp.Mkdir("root/sub");
  std::mutex mu;
  std::condition_variable cv;
  bool blocked = false, release = false;
  std::set<std::string> seen;  // guarded by mu
  // Not the fixture's watcher: this one must go before what its callback uses.
  auto watcher = Watcher();
  watcher->OnFileChange = [&](const std::string& p, const std::string&) {
    std::unique_lock<std::mutex> lock(mu);
    if (!blocked) {
      // The first event holds the event thread while the kernel queue overflows.
      blocked = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
    seen.insert(p);
    cv.notify_all();
  };
  ASSERT_TRUE(watcher->WatchDir(root).has_value());
  tmp.Write("root/first");
  std::unique_lock<std::mutex> lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, testing::kTimeout, [&] { return blocked; }));
  lock.unlock();
  std::vector<std::string> made;
  for (int i = 0; i < files; ++i) made.push_back(tmp.Write((i % 2 == 0 ? "root/f" : "root/sub/f") + std::to_string(i)));
  lock.lock();
  release = true;
  cv.notify_all();
  const bool all = cv.wait_for(lock, std::chrono::seconds(120), [&] {
    return seen.size() >= made.size() + 1;
  });
  std::size_t missing = 0;
  for (const std::string& f : made) missing += seen.count(f) == 0;
  lock.unlock();
  EXPECT_TRUE(all);
  EXPECT_EQ(missing, 0u);
  EXPECT_GE(watcher->Stats().queueOverflows, 1u);
}

}  // namespace
}  // namespace vs::fs
