// What the service tells systemd while it runs: READY=1 once every root is
// watched, a short STATUS= line ("watching 6 folders (3 not watched: limit);
// 412 files waiting; engine: private clamd") refreshed on change at most
// once a second, WATCHDOG=1 while the scan loops make progress, and
// STOPPING=1 when it stops. A thread of its own does it: it blocks while
// nothing changes (waking only to pet the watchdog) and samples once a
// second while files wait, which is also when a backlog is noticed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "base/result.h"
#include "settle/change_signal.h"
#include "pipeline/service_manager.h"

namespace vs::pipeline {

// What the status line is made of.
struct StatusFacts {
  std::size_t folders = 0;    // watched roots that exist
  std::size_t unwatched = 0;  // folders the watch limit left without a watch
  std::size_t waiting = 0;    // files changed and not yet taken for a scan
  bool scanning = false;      // the worker has a file in hand
  std::string engine = {};    // what judged the latest file; empty before the first
};

// Returns the status line: "watching 6 folders (3 not watched: limit); 412
// files waiting; engine: private clamd", with "1 folder", "1 file", "no
// files waiting", and without the parts that are zero or unknown.
std::string StatusLine(const StatusFacts& facts);

struct ServiceStatusOptions {
  std::function<StatusFacts()> facts;
  std::function<bool()> progressing;                 // the scan loops make progress
  std::function<void(const StatusFacts&)> sampled = {};  // after each sample (the backlog watch)
  std::function<Status(const std::string&)> notify = NotifyServiceManager;
  std::optional<std::chrono::microseconds> petEvery = WatchdogPetInterval();
  std::chrono::milliseconds minGap{1000};  // between two samples
};

// Thread safety: safe. The option callbacks run on the status thread (the
// first sample on the constructing one), never with a lock of this class.
class ServiceStatus {
 public:
  // Sends READY=1 with the first status line, then starts the thread, which
  // wakes for `changed` (not owned; it must outlive this object).
  ServiceStatus(settle::ChangeSignal& changed, ServiceStatusOptions options);
  ~ServiceStatus();  // ends the thread
  ServiceStatus(const ServiceStatus&) = delete;
  ServiceStatus& operator=(const ServiceStatus&) = delete;

  // Sends STOPPING=1 and "STATUS=stopping"; no status line follows it, while
  // the watchdog is still petted as long as the loops make progress.
  void Stopping();

 private:
  void run();
  StatusFacts sample();  // sends the line if it changed; returns what it showed
  void send(const std::string& state) const;

  settle::ChangeSignal& changed_;
  const ServiceStatusOptions options_;
  std::string lastLine_;  // confined to the status thread after the constructor
  std::atomic<bool> stopping_{false};  // set once by Stopping; read by the thread
  std::atomic<bool> ending_{false};    // set by the destructor
  std::thread thread_;  // declared last: starts after the state it uses
};

}  // namespace vs::pipeline
