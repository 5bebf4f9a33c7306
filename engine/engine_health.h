// How far a resident engine has earned trust: whether it answers (healthy),
// and when an engine that failed is tried again. An engine that fails a
// scan through its own fault (garbage, a cut-off reply, no reply in time) is
// passed over, so the next engine judges, until its next probe is due; the
// wait between probes doubles with each failure in a row, up to a ceiling.
#pragma once

#include <chrono>
#include <string>

namespace vs::engine {

struct EngineHealthOptions {
  std::chrono::milliseconds firstProbe{std::chrono::seconds(30)};  // after the first failure
  std::chrono::milliseconds maxProbe{std::chrono::minutes(10)};    // the ceiling
};

// Thread safety: confined to the scan worker's thread.
class EngineHealth {
 public:
  using Time = std::chrono::steady_clock::time_point;
  explicit EngineHealth(EngineHealthOptions options = {}) : options_(options) {}

  // Returns whether the engine may be asked at `now`: it is healthy, or its
  // probe is due (the answer to that one scan decides).
  bool Usable(Time now) const { return healthy_ || now >= nextProbe_; }

  // Records a failure of the engine's own at `now`, with its reason. Returns
  // true when this turned a healthy engine unhealthy (tell the user then).
  bool Failed(Time now, std::string why);

  // Records an answer. Returns true when this turned an unhealthy engine
  // healthy again.
  bool Worked();

  bool healthy() const { return healthy_; }
  const std::string& why() const { return why_; }
  // Returns the wait until the next probe (for messages).
  std::chrono::milliseconds probeWait() const { return wait_; }

 private:
  EngineHealthOptions options_;
  bool healthy_ = true;
  std::chrono::milliseconds wait_{0};
  Time nextProbe_{};
  std::string why_;
};

}  // namespace vs::engine
