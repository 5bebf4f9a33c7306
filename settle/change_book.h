// The two maps of file changes that the change tracker, the settle loop and
// the scan worker share, and the one lock that makes their check-then-act
// steps atomic. Stamps are wall-clock milliseconds as unsigned 64-bit values;
// every difference of two stamps is taken modulo 2^64, so a clock set back
// makes a difference huge rather than negative.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/thread_annotations.h"
#include "syncmap/syncmap.h"

namespace vs::settle {

using StampMap = SyncMap<std::string, std::uint64_t>;

// A path is handed to the scan worker once more than this many milliseconds
// have passed since its latest change.
inline constexpr std::uint64_t kSettleMs = 1000;
// The scan worker scans a handed-over path only when its latest change is at
// least this many milliseconds old; a younger one changed again meanwhile.
inline constexpr std::uint64_t kScanMinAgeMs = 1000;

// newFiles: path -> stamp of its latest change, until the settle loop has
// handed the path over. hasFiles: path -> stamp of its latest change, until
// the scan worker takes the path for a scan. Both are shared SyncMaps with a
// mutex each; `mu_` is taken around the compound steps below (never while a
// map callback runs), always before a map's own mutex.
// Thread safety: safe.
class ChangeBook {
 public:
  explicit ChangeBook(const Clock& clock = WallClock());
  ChangeBook(const ChangeBook&) = delete;
  ChangeBook& operator=(const ChangeBook&) = delete;

  // Records a change of `path`: one clock reading, stored in both maps.
  // Returns that stamp.
  std::uint64_t Record(const std::string& path) VS_EXCLUDES(mu_);

  // Removes `path` from both maps.
  void Forget(const std::string& path) VS_EXCLUDES(mu_);

  // Removes `path` from newFiles only if its stamp there is still `stamp`, so
  // a change recorded while the path was being handed over stays pending.
  // Returns whether it removed the entry.
  bool SettleIf(const std::string& path, std::uint64_t stamp) VS_EXCLUDES(mu_);

  // Takes `path` for a scan: when hasFiles holds it with a stamp at least
  // kScanMinAgeMs old (by the clock read now, under the lock), removes it and
  // returns true. Returns false for an absent or younger entry, which stays.
  bool TakeForScan(const std::string& path) VS_EXCLUDES(mu_);

  StampMap& newFiles() { return *newFiles_; }
  StampMap& hasFiles() { return *hasFiles_; }
  const Clock& clock() const { return clock_; }

 private:
  const Clock& clock_;
  const std::shared_ptr<StampMap> newFiles_;
  const std::shared_ptr<StampMap> hasFiles_;
  Mutex mu_;  // orders the compound steps; taken before either map's mutex
};

// Returns how many files of `book` changed and were not yet taken for a scan
// (hasFiles), counting at most `atMost`: a burst of new files is there at
// once, long before the settle loop hands the first one over.
std::size_t CountWaiting(ChangeBook& book, std::size_t atMost);

}  // namespace vs::settle
