/*
 * Matches paths against folder prefixes and picks between the two classes by the count in run_.
 */
#include "settle/settle_order.h"

namespace vs::settle {

SettleOrder::SettleOrder(std::vector<std::string> firstDirs, std::size_t firstInARow)
    : firstDirs_(std::move(firstDirs)), firstInARow_(firstInARow) {}

SettleClass SettleOrder::ClassOf(std::string_view path) const {
  for (const std::string& dir : firstDirs_) {
    // An empty dir would match every absolute path, since path[0] is '/'.
    if (dir.empty() || !path.starts_with(dir)) continue;
    if (path.size() == dir.size() || path[dir.size()] == '/') return SettleClass::kFirst;
  }
  return SettleClass::kOther;
}

SettleClass SettleOrder::Next(bool firstWaits, bool otherWaits) {
  if (firstWaits && (!otherWaits || run_ < firstInARow_)) {
    // A first-class file going alone neither counts nor resets the run.
    if (otherWaits) ++run_;
    return SettleClass::kFirst;
  }
  run_ = 0;
  return SettleClass::kOther;
}

}  // namespace vs::settle
