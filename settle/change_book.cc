#include "settle/change_book.h"

namespace vs::settle {

ChangeBook::ChangeBook(const Clock& clock)
    : clock_(clock),
      newFiles_(NewMap<std::string, std::uint64_t>()),
      hasFiles_(NewMap<std::string, std::uint64_t>()) {}

std::uint64_t ChangeBook::Record(const std::string& path) {
  MutexLock lock(mu_);
  // The clock is read under the lock, so any stamp another step reads under
  // the same lock is never later than that step's own clock reading.
  const std::uint64_t now = StampNow(clock_);
  newFiles_->Set(path, now);
  hasFiles_->Set(path, now);
  return now;
}

void ChangeBook::Forget(const std::string& path) {
  MutexLock lock(mu_);
  newFiles_->Del(path);
  hasFiles_->Del(path);
}

bool ChangeBook::SettleIf(const std::string& path, std::uint64_t stamp) {
  MutexLock lock(mu_);
  const auto [current, present] = newFiles_->Get(path);
  if (!present || current != stamp) return false;
  newFiles_->Del(path);
  return true;
}

bool ChangeBook::TakeForScan(const std::string& path) {
  MutexLock lock(mu_);
  const auto [modified, present] = hasFiles_->Get(path);
  if (!present) return false;
  const std::uint64_t now = StampNow(clock_);
  if (now - modified < kScanMinAgeMs) return false;
  hasFiles_->Del(path);
  return true;
}

std::size_t CountWaiting(ChangeBook& book, std::size_t atMost) {
  if (atMost == 0) return 0;  // the callback below counts a file before it asks
  std::size_t n = 0;
  book.hasFiles().ForEach([&](const std::string&, const std::uint64_t&) { return ++n < atMost; });
  return n;
}

}  // namespace vs::settle
