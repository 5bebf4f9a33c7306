// A hash map that any number of threads may read, write and walk at once,
// without a lock of the caller's: the keys are spread over a fixed number of
// shards, each a standard hash map behind its own mutex.
//
// Why not libcuckoo: its lock array grows with the table, and the readers
// look up the current lock array (a std::list tail) without synchronisation
// while a growing writer appends to it. ThreadSanitizer reports that as a
// data race in our concurrent tests, and it is one by the C++ memory model.
// Pre-sizing the lock array to its maximum costs 4 MiB per map. A sharded map
// has no such path and our maps are small.
#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"

namespace vs::cmap {

// Thread safety: safe. Every member may be called from any thread at any
// time, also from inside a ForEach callback on the same map. Each shard's map
// is guarded by that shard's mutex; no member holds two shard locks at once,
// and none holds one while user code runs.
template <class K, class V, class Hash = std::hash<K>>
class ConcurrentMap {
 public:
  // The capacity a map is made with, in index slots over all shards.
  static constexpr std::size_t kDefaultCapacity = 64;

  ConcurrentMap() {
    for (Shard& s : shards_) {
      s.map.max_load_factor(1.0f);
      s.map.reserve(kDefaultCapacity / kShards);
    }
  }
  ConcurrentMap(const ConcurrentMap&) = delete;
  ConcurrentMap& operator=(const ConcurrentMap&) = delete;

  // Inserts `key`, or replaces the value of an existing key.
  void Set(const K& key, V value) {
    Shard& s = shardOf(key);
    MutexLock lock(s.mu);
    s.map.insert_or_assign(key, std::move(value));
  }

  // Inserts `key` only when it is absent; returns whether it was inserted.
  bool Insert(const K& key, V value) {
    Shard& s = shardOf(key);
    MutexLock lock(s.mu);
    return s.map.try_emplace(key, std::move(value)).second;
  }

  // Returns a copy of the value stored under `key`, if any.
  std::optional<V> Get(const K& key) const {
    const Shard& s = shardOf(key);
    MutexLock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }

  // Runs `fn(value&)` on the value stored under `key` while holding that
  // key's shard lock; returns whether the key was found. `fn` must not call
  // back into the map.
  template <class F>
  bool Update(const K& key, F fn) {
    Shard& s = shardOf(key);
    MutexLock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return false;
    fn(it->second);
    return true;
  }

  // Deletes `key`; returns whether it was there.
  bool Del(const K& key) {
    Shard& s = shardOf(key);
    MutexLock lock(s.mu);
    return s.map.erase(key) > 0;
  }

  // Deletes `key` only when `pred(value)` holds for the value stored now,
  // deciding and deleting under that key's shard lock; returns whether it
  // deleted. Lets a sweep that judged a copy delete only what it judged, not a
  // value set meanwhile. `pred` must not call back into the map.
  template <class P>
  bool DelIf(const K& key, P pred) {
    Shard& s = shardOf(key);
    MutexLock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end() || !pred(std::as_const(it->second))) return false;
    s.map.erase(it);
    return true;
  }

  // Deletes every key of `keys`.
  void Del(const std::vector<K>& keys) {
    for (const K& k : keys) Del(k);
  }

  // Calls `fn(key, value)` for every entry, shard by shard, until it returns
  // false. Each shard's entries are copied under its lock and visited after
  // the lock is released, so `fn` may set, get or delete entries of this same
  // map; an entry changed during the visit may be seen in either state.
  void ForEach(const std::function<bool(const K&, const V&)>& fn) const {
    std::vector<std::pair<K, V>> entries;
    for (const Shard& s : shards_) {
      entries.clear();
      {
        MutexLock lock(s.mu);
        entries.assign(s.map.begin(), s.map.end());
      }
      for (const auto& [k, v] : entries) {
        if (!fn(k, v)) return;
      }
    }
  }

  // Returns the number of entries.
  std::size_t Count() const {
    std::size_t n = 0;
    for (const Shard& s : shards_) {
      MutexLock lock(s.mu);
      n += s.map.size();
    }
    return n;
  }

  // Returns the number of index slots over all shards.
  std::size_t Capacity() const {
    std::size_t n = 0;
    for (const Shard& s : shards_) {
      MutexLock lock(s.mu);
      n += s.map.bucket_count();
    }
    return n;
  }

  // Returns the entries times 100 divided by the index slots, in whole percent.
  std::size_t FillRate() const {
    std::size_t entries = 0, slots = 0;
    for (const Shard& s : shards_) {
      MutexLock lock(s.mu);
      entries += s.map.size();
      slots += s.map.bucket_count();
    }
    return slots == 0 ? 0 : entries * 100 / slots;
  }

  // Enlarges the index to at least `size` slots rounded up to a power of two,
  // or to at least twice its size when `size` is 0 (each shard's table rounds
  // its share up by the standard library's own rule). Never shrinks; ignored
  // while another Grow of this map is under way.
  void Grow(std::size_t size) {
    bool expected = false;
    if (!resizing_.compare_exchange_strong(expected, true, std::memory_order_acquire)) return;
    const std::size_t current = Capacity();
    const std::size_t target = size == 0 ? current * 2 : std::bit_ceil(size);
    if (target > current) {
      const std::size_t perShard = (target + kShards - 1) / kShards;
      for (Shard& s : shards_) {
        MutexLock lock(s.mu);
        if (s.map.bucket_count() < perShard) s.map.rehash(perShard);
      }
    }
    resizing_.store(false, std::memory_order_release);
  }

 private:
  static constexpr std::size_t kShards = 16;

  struct Shard {
    mutable Mutex mu;
    std::unordered_map<K, V, Hash> map VS_GUARDED_BY(mu);
  };

  Shard& shardOf(const K& key) { return shards_[shardIndex(key)]; }
  const Shard& shardOf(const K& key) const { return shards_[shardIndex(key)]; }
  static std::size_t shardIndex(const K& key) {
    // Mix the hash: std::hash of an integer is the integer itself.
    const std::size_t h = Hash{}(key) * 0x9E3779B97F4A7C15ull;
    return h >> (sizeof(std::size_t) * 8 - 4);
  }

  std::array<Shard, kShards> shards_;
  std::atomic<bool> resizing_{false};  // true while a Grow runs; only gates Grow against Grow
};

}  // namespace vs::cmap
