// A small map whose every operation is guarded by one mutex. Its walk takes a
// snapshot of the keys and then visits them one at a time with the lock
// released, so a callback may change the map or block for a long time without
// stopping other users.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"

namespace vs {

// Always used through the shared handle that NewMap returns; never copied.
// Thread safety: safe. `mu_` is held only around the map accesses of one
// operation, never while a ForEach callback runs.
template <class K, class V>
class SyncMap {
 public:
  SyncMap() = default;
  SyncMap(const SyncMap&) = delete;
  SyncMap& operator=(const SyncMap&) = delete;

  // Returns the value and true when `key` is present; the zero value and
  // false otherwise.
  std::pair<V, bool> Get(const K& key) const VS_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    auto it = value_.find(key);
    if (it != value_.end()) return {it->second, true};
    return {null_, false};
  }

  // Stores `val` under `key`, replacing any value there.
  void Set(const K& key, V val) VS_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    value_[key] = std::move(val);
  }

  // Removes `key`; an absent key is no error.
  void Del(const K& key) VS_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    value_.erase(key);
  }

  // Returns whether `key` is present.
  bool Has(const K& key) const VS_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return value_.contains(key);
  }

  // Returns how many keys are present.
  std::size_t Size() const VS_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return value_.size();
  }

  // Calls `cb(key, value)` for each key present when the walk began, with the
  // value current at its turn, until `cb` returns false. Keys removed since the
  // snapshot are skipped; keys added since are not visited.
  void ForEach(const std::function<bool(const K&, const V&)>& cb) VS_EXCLUDES(mu_) {
    std::vector<K> keyList;
    {
      MutexLock lock(mu_);
      keyList.reserve(value_.size());
      for (const auto& kv : value_) keyList.push_back(kv.first);
    }
    for (const K& key : keyList) {
      V val;
      {
        MutexLock lock(mu_);
        auto it = value_.find(key);
        if (it == value_.end()) continue;  // removed since the snapshot
        val = it->second;
      }
      if (!cb(key, val)) return;
    }
  }

 private:
  mutable Mutex mu_;
  std::unordered_map<K, V> value_ VS_GUARDED_BY(mu_);
  const V null_{};  // what Get returns for an absent key
};

// Returns a new, empty map.
template <class K, class V>
std::shared_ptr<SyncMap<K, V>> NewMap() {
  return std::make_shared<SyncMap<K, V>>();
}

}  // namespace vs
