// Clang thread-safety annotations and a mutex that carries them, so that
// `-Wthread-safety` checks the "guarded by" comments. Under GCC the macros
// expand to nothing.
//
// A condition variable waits on the Mutex itself, with the predicate marked
// as needing it, so that the analysis checks the state the wake-up reads:
//
//   std::condition_variable_any cv_;
//   bool ready_ VS_GUARDED_BY(mu_) = false;
//   ...
//   MutexLock lock(mu_);
//   cv_.wait(mu_, [&]() VS_REQUIRES(mu_) { return ready_; });
//
// The wait releases and retakes `mu_` inside; it holds it again on return,
// which is what the scoped MutexLock goes on assuming.
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define VS_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VS_THREAD_ANNOTATION(x)
#endif

#define VS_CAPABILITY(x) VS_THREAD_ANNOTATION(capability(x))
#define VS_SCOPED_CAPABILITY VS_THREAD_ANNOTATION(scoped_lockable)
#define VS_GUARDED_BY(x) VS_THREAD_ANNOTATION(guarded_by(x))
#define VS_REQUIRES(...) VS_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VS_EXCLUDES(...) VS_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define VS_ACQUIRE(...) VS_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VS_RELEASE(...) VS_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

namespace vs {

// std::mutex with thread-safety annotations. It is BasicLockable, so
// std::condition_variable_any waits on it directly.
class VS_CAPABILITY("mutex") Mutex {
 public:
  void lock() VS_ACQUIRE() { mu_.lock(); }
  void unlock() VS_RELEASE() { mu_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// A condition variable that waits on a Mutex's own std::mutex. Unlike
// std::condition_variable_any it has no inner mutex, which a notify holds
// while it wakes the waiter, so that the woken thread often blocks on it at
// once: two more futex calls for every wake of a hand-off.
// Thread safety: safe, as std::condition_variable.
class CondVar {
 public:
  // Waits until `pred()` holds; `mu` is held at the call and on return (it
  // is released while the thread sleeps).
  template <class Pred>
  void Wait(Mutex& mu, Pred pred) VS_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock, pred);
    (void)lock.release();  // still held: the caller's scope unlocks it
  }
  void NotifyOne() noexcept { cv_.notify_one(); }
  void NotifyAll() noexcept { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

// Holds a Mutex for its scope.
class VS_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) VS_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() VS_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace vs
