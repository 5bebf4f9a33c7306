// A lock-protected map that remembers when each key was last used, so that
// keys unused for longer than some age can be dropped. It has no size limit
// and no expiry of its own: entries leave only through DelOld.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/thread_annotations.h"

namespace vs::regex::v2::common {

// Keys of text to values, each with the wall-clock time of its last use.
// Thread safety: safe; every operation holds the map's one lock throughout.
template <class V>
class CacheMap {
 public:
  // Reads the time of each use from `clock`, which must outlive the map.
  explicit CacheMap(const Clock& clock = WallClock()) : clock_(clock) {}
  CacheMap(const CacheMap&) = delete;
  CacheMap& operator=(const CacheMap&) = delete;

  // Returns the value stored under `key` and renews the key's last use. A
  // key never stored gives the value type's empty value and is not recorded.
  V Get(std::string_view key) VS_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    auto it = value_.find(key);
    if (it == value_.end()) return V();
    lastUse_[it->first] = clock_.NowNanos();
    return it->second;
  }

  // Stores `value` under `key`, replacing any value there, and marks the key
  // used now.
  void Set(std::string_view key, V value) VS_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    std::string k(key);
    value_.insert_or_assign(k, std::move(value));
    lastUse_.insert_or_assign(std::move(k), clock_.NowNanos());
  }

  // Drops every key last used more than `cacheTime` ago (a key exactly that
  // old stays); a `cacheTime` of 0 drops every key.
  void DelOld(std::chrono::nanoseconds cacheTime) VS_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (cacheTime.count() == 0) {
      value_.clear();
      lastUse_.clear();
      return;
    }
    const std::int64_t now = clock_.NowNanos();
    for (auto it = lastUse_.begin(); it != lastUse_.end();) {
      if (now - it->second > cacheTime.count()) {
        value_.erase(it->first);
        it = lastUse_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Returns the number of keys held.
  std::size_t Size() const VS_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return lastUse_.size();
  }

  // Returns the key's last use in Unix nanoseconds, or nothing when the key
  // is not held.
  std::optional<std::int64_t> LastUse(std::string_view key) const VS_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    auto it = lastUse_.find(key);
    if (it == lastUse_.end()) return std::nullopt;
    return it->second;
  }

 private:
  const Clock& clock_;
  mutable Mutex mu_;
  // Transparent comparators so look-ups by string_view need no copy.
  std::map<std::string, V, std::less<>> value_ VS_GUARDED_BY(mu_);
  // Exactly the keys of value_.
  std::map<std::string, std::int64_t, std::less<>> lastUse_ VS_GUARDED_BY(mu_);
};

// Returns a new, empty map on `clock`.
template <class V>
std::unique_ptr<CacheMap<V>> NewCache(const Clock& clock = WallClock()) {
  return std::make_unique<CacheMap<V>>(clock);
}

}  // namespace vs::regex::v2::common
