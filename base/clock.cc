#include "base/clock.h"

#include <time.h>

namespace vs {
namespace {

class RealClock final : public Clock {
 public:
  std::int64_t NowNanos() const override {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
  }
};

}  // namespace

const Clock& WallClock() {
  static const RealClock clock;
  return clock;
}

std::int64_t WallNanos() { return WallClock().NowNanos(); }

std::shared_ptr<const Clock> SharedWallClock() {
  // Owns nothing: the clock it points to lives until the process ends.
  static const std::shared_ptr<const Clock> shared(std::shared_ptr<const Clock>(), &WallClock());
  return shared;
}

}  // namespace vs
