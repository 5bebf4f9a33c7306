// A concurrent key-value cache whose entries expire a fixed time (the life)
// after they were stored or last found, swept out once a second by the
// interval scheduler after an initial grace period (the sweep interval).
// Expired entries stay stored, invisible to Get and Len, until a sweep or a
// deletion takes them out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "cmap/concurrent_map.h"
#include "scheduler/scheduler.h"

namespace vs::timed_cache {

// The sweep interval of a cache made without one.
inline constexpr std::chrono::nanoseconds kDefaultSweepInterval = std::chrono::hours(1);
// How often the sweeper checks whether it is time to sweep.
inline constexpr std::chrono::milliseconds kSweeperPeriod{1000};

template <class K, class V, class Hash>
class Cache;

// Returns a new cache whose entries live `life` and whose sweeper starts
// sweeping once `delInt` (default 1 h; 0: never) has passed since now. The
// sweeper is registered with `sched` and holds the cache, so the cache lives
// as long as the scheduler (for the process-wide one: until the process
// ends). The cache shares `clock` (null: the wall clock), so the clock lives
// as long as the cache, however early its maker lets go of it.
template <class K, class V, class Hash = std::hash<K>>
std::shared_ptr<Cache<K, V, Hash>> New(std::chrono::nanoseconds life,
                                       std::optional<std::chrono::nanoseconds> delInt = std::nullopt,
                                       std::shared_ptr<const Clock> clock = SharedWallClock(),
                                       scheduler::Scheduler& sched = scheduler::Default());

// One stored value and its time stamp. The value never changes; a renewal
// moves only `last`, atomically, so renewing an item that a Set replaced or a
// Del removed meanwhile touches an orphan and changes no stored entry.
template <class V>
struct cacheItem {
  cacheItem(V v, std::int64_t now) : value(std::move(v)), last(now) {}
  const V value;
  // Unix time in ns when stored or last renewed. Relaxed: it publishes no
  // other data, and readers only compare it with the clock.
  std::atomic<std::int64_t> last;
};

// The cache; made only by New. Times are Unix nanoseconds from the cache's
// clock. An entry is fresh while its age (now - last) is at most the life.
// Thread safety: safe. Every member may be called from any thread, also from
// inside a ForEach callback; callbacks run with no lock held.
template <class K, class V, class Hash = std::hash<K>>
class Cache {
 public:
  using Duration = std::chrono::nanoseconds;

  // Renews the key's entry if it is fresh; leaves an absent or expired one.
  void Touch(const K& key) {
    if (auto item = list_.Get(key)) {
      const std::int64_t now = clock_->NowNanos();
      if (fresh(**item, now)) (*item)->last.store(now, std::memory_order_relaxed);
    }
  }

  // Returns the key's value and true, renewing the entry, if it is fresh.
  // Returns the stored value and false if it is expired (it stays stored),
  // and V{} and false if there is none.
  std::pair<V, bool> Get(const K& key) {
    auto item = list_.Get(key);
    if (!item) return {V{}, false};
    const std::int64_t now = clock_->NowNanos();
    if (!fresh(**item, now)) return {(*item)->value, false};
    (*item)->last.store(now, std::memory_order_relaxed);
    return {(*item)->value, true};
  }

  // Stores `value` under `key` with the current time, replacing any entry.
  void Set(const K& key, V value) {
    list_.Set(key, std::make_shared<cacheItem<V>>(std::move(value), clock_->NowNanos()));
  }

  // Deletes the key's entry, if any.
  void Del(const K& key) { list_.Del(key); }

  // Sets the life, at once for every entry; sets the sweep interval too if
  // `delInt` is given (0 stops sweeping).
  void TTL(Duration life, std::optional<Duration> delInt = std::nullopt) {
    life_.store(life.count(), std::memory_order_relaxed);
    if (delInt) delInt_.store(delInt->count(), std::memory_order_relaxed);
  }

  // Calls `fn(key, value)` for every stored entry, expired ones included.
  void ForEach(const std::function<void(const K&, const V&)>& fn) const {
    list_.ForEach([&](const K& k, const ItemPtr& item) {
      fn(k, item->value);
      return true;
    });
  }

  // Calls `fn(key, value)` for stored entries, expired ones included, until
  // it returns false.
  void ForEachBreak(const std::function<bool(const K&, const V&)>& fn) const {
    list_.ForEach([&](const K& k, const ItemPtr& item) { return fn(k, item->value); });
  }

  // Returns the number of fresh entries.
  std::size_t Len() const {
    const std::int64_t now = clock_->NowNanos();
    std::size_t n = 0;
    list_.ForEach([&](const K&, const ItemPtr& item) {
      if (fresh(*item, now)) ++n;
      return true;
    });
    return n;
  }

  // Returns the number of stored entries, expired ones included.
  std::size_t MapLen() const { return list_.Count(); }

  // Returns the map's index fill rate in whole percent.
  std::size_t Fillrate() const { return list_.FillRate(); }

  // Enlarges the map's index to `newSize` slots rounded up to a power of two,
  // or doubles it when `newSize` is 0; ignored during another Grow.
  void Grow(std::size_t newSize) { list_.Grow(newSize); }

  // Deletes every expired entry.
  void ClearExpired() { deleteOlderThan(life_.load(std::memory_order_relaxed)); }

  // Deletes every entry older than `age` (default 0: every entry stored
  // before this call); an entry exactly `age` old stays.
  void ClearEarly(std::optional<Duration> age = std::nullopt) { deleteOlderThan(age ? age->count() : 0); }

  // Returns the life and the sweep interval now in force.
  Duration Life() const { return Duration(life_.load(std::memory_order_relaxed)); }
  Duration DelInt() const { return Duration(delInt_.load(std::memory_order_relaxed)); }

 private:
  using ItemPtr = std::shared_ptr<cacheItem<V>>;

  friend std::shared_ptr<Cache> New<K, V, Hash>(Duration, std::optional<Duration>,
                                                std::shared_ptr<const Clock>, scheduler::Scheduler&);

  Cache(Duration life, Duration delInt, std::shared_ptr<const Clock> clock)
      : clock_(std::move(clock)), life_(life.count()), delInt_(delInt.count()) {}

  bool fresh(const cacheItem<V>& item, std::int64_t now) const {
    return now - item.last.load(std::memory_order_relaxed) <= life_.load(std::memory_order_relaxed);
  }

  void deleteOlderThan(std::int64_t limit) {
    const std::int64_t now = clock_->NowNanos();
    list_.ForEach([&](const K& k, const ItemPtr& seen) {
      if (now - seen->last.load(std::memory_order_relaxed) > limit) {
        // Judge again what is stored now: a Set or a renewal since the copy
        // was taken makes the entry young again, and it stays.
        list_.DelIf(k, [&](const ItemPtr& cur) {
          return now - cur->last.load(std::memory_order_relaxed) > limit;
        });
      }
      return true;
    });
  }

  // Runs on the scheduler's thread every kSweeperPeriod.
  void sweep(std::int64_t lastRun) {
    const std::int64_t delInt = delInt_.load(std::memory_order_relaxed);
    if (delInt != 0 && lastRun < clock_->NowNanos() - delInt) ClearExpired();
  }

  // Shared: the sweeper keeps the cache, and so reads this clock, for as long
  // as the scheduler lives, which may be longer than whoever made the clock.
  const std::shared_ptr<const Clock> clock_;  // never null
  cmap::ConcurrentMap<K, ItemPtr, Hash> list_;  // safe on its own
  // Durations in ns, written by TTL. Relaxed: each is a lone setting, and a
  // reader on another thread may see the old or the new one.
  std::atomic<std::int64_t> life_;
  std::atomic<std::int64_t> delInt_;
};

template <class K, class V, class Hash>
std::shared_ptr<Cache<K, V, Hash>> New(std::chrono::nanoseconds life, std::optional<std::chrono::nanoseconds> delInt,
                                       std::shared_ptr<const Clock> clock, scheduler::Scheduler& sched) {
  if (!clock) clock = SharedWallClock();
  std::shared_ptr<Cache<K, V, Hash>> cache(
      new Cache<K, V, Hash>(life, delInt.value_or(kDefaultSweepInterval), clock));
  // Registered on the caller's thread: the scheduler's New only inserts into
  // a concurrent map and never waits for a tick, and so the sweep's starting
  // point is exactly the moment the cache was made.
  const std::int64_t lastRun = clock->NowNanos();
  sched.New(kSweeperPeriod, [cache, lastRun] { cache->sweep(lastRun); });
  return cache;
}

}  // namespace vs::timed_cache
