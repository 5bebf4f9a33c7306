/*
 * Turns each scan's outcome into a health state and a next probe time, with wait_ carrying the
 * back-off from one failure to the next.
 */
#include "engine/engine_health.h"

#include <algorithm>

namespace vs::engine {

bool EngineHealth::Failed(Time now, std::string why) {
  const bool wasHealthy = healthy_;
  // By default the waits run 30, 60, 120, 240, 480, then 600 s (960 is capped); firstProbe itself
  // is not capped.
  wait_ = wasHealthy ? options_.firstProbe : std::min(wait_ * 2, options_.maxProbe);
  healthy_ = false;
  nextProbe_ = now + wait_;
  why_ = std::move(why);
  return wasHealthy;
}

bool EngineHealth::Worked() {
  const bool wasUnhealthy = !healthy_;
  healthy_ = true;
  wait_ = std::chrono::milliseconds(0);
  why_.clear();
  return wasUnhealthy;
}

}  // namespace vs::engine
