// Retries of failed scans: a failed file is put back on the road to the scan
// worker (through the change tracker, so it settles and is handed over like a
// changed file) after a delay that grows with each failure, a bounded number
// of times; after that, with an owed delay, it stays owed and is tried again
// at that slow pace until it gets a verdict. The worker never waits for a
// retry: one thread of the retrier's own sleeps until the next one is due,
// and only while one is pending.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"

namespace vs::scan {

// The delays between the retries of one file: the first failure waits the
// first delay, and so on; once all are used, the file is given up.
inline const std::vector<std::chrono::milliseconds>& DefaultRetryDelays() {
  using namespace std::chrono_literals;
  static const std::vector<std::chrono::milliseconds> delays = {5s, 30s, 120s};
  return delays;
}

// What Failed decided for a file.
struct RetryPlan {
  bool givenUp = false;               // no quick retry left; without `owed` the count starts again
  bool owed = false;                  // given up, but tried again after the owed delay
  std::size_t attempt = 0;            // the retry scheduled, from 1
  std::size_t of = 0;                 // how many retries there are (0: retries are off)
  std::chrono::milliseconds delay{0};  // when it comes
};

// Thread safety: safe. `requeue` runs on the retrier's thread, without its
// lock held.
class Retrier {
 public:
  // `owedDelay`: how long after its last quick retry (and each later
  // failure) a file is tried again; zero gives files up instead.
  Retrier(std::vector<std::chrono::milliseconds> delays,
          std::function<void(const std::string&)> requeue,
          std::chrono::milliseconds owedDelay = std::chrono::milliseconds(0));
  ~Retrier();  // drops what is pending and joins the thread
  Retrier(const Retrier&) = delete;
  Retrier& operator=(const Retrier&) = delete;

  // Counts one more failed scan of `path` and schedules its next retry; once
  // every delay has been used (or there are none), schedules it after the
  // owed delay, or gives it up without one.
  RetryPlan Failed(const std::string& path) VS_EXCLUDES(mu_);

  // Forgets the failures of `path`: a scan of it came to a verdict, or it
  // was skipped.
  void Done(const std::string& path) VS_EXCLUDES(mu_);

  // Returns how many retries are waiting to be due.
  std::size_t Pending() const VS_EXCLUDES(mu_);
  // Returns the paths whose retries are waiting to be due.
  std::set<std::string> Waiting() const VS_EXCLUDES(mu_);

 private:
  using SteadyTime = std::chrono::steady_clock::time_point;
  void run() VS_EXCLUDES(mu_);

  const std::vector<std::chrono::milliseconds> delays_;
  const std::function<void(const std::string&)> requeue_;
  const std::chrono::milliseconds owedDelay_;
  mutable Mutex mu_;
  std::condition_variable_any cv_;                        // signalled on every change
  std::map<std::string, std::size_t> failures_ VS_GUARDED_BY(mu_);  // path -> failed scans
  std::multimap<SteadyTime, std::string> due_ VS_GUARDED_BY(mu_);   // retries by due time
  bool stopping_ VS_GUARDED_BY(mu_) = false;
  std::thread thread_;  // started on the first retry; joined by the destructor
};

}  // namespace vs::scan
