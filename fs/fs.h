// Recursive folder watching on Linux inotify. The watcher turns kernel events
// into calls of optional callbacks; what is done with a changed file is left
// to the caller. The path helpers it uses are in fs/path.h.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/thread_annotations.h"
#include "cmap/concurrent_map.h"
#include "fs/path.h"
#include "fs/tree_walk.h"

namespace vs::fs {

// An optional callback that may be replaced at any time, also while event
// threads call it. An empty slot means "take the default action".
// Thread safety: safe. The function lives in a shared cell behind a mutex; a
// reader takes a reference-counted copy and calls it with no lock held, so an
// assignment never waits for a running call, and a call in progress keeps the
// function it started with.
template <class Fn>
class CallbackSlot {
 public:
  using Function = std::function<Fn>;

  // The slot's storage. Event threads hold it by shared_ptr, so they can
  // still read the slot while its FileWatcher is being destroyed.
  class Cell {
   public:
    std::shared_ptr<const Function> Load() const {
      MutexLock lock(mu_);
      return fn_;
    }
    void Store(Function f) {
      std::shared_ptr<const Function> next;  // declared before the lock: the old
      if (f) next = std::make_shared<const Function>(std::move(f));  // function dies unlocked
      MutexLock lock(mu_);
      fn_.swap(next);
      version_.fetch_add(1, std::memory_order_release);
    }
    // Grows with every Store, so that a reader may keep what it loaded
    // until the version moves on.
    std::uint64_t Version() const { return version_.load(std::memory_order_acquire); }

   private:
    mutable Mutex mu_;
    std::shared_ptr<const Function> fn_ VS_GUARDED_BY(mu_);
    std::atomic<std::uint64_t> version_{1};
  };

  CallbackSlot() = default;
  CallbackSlot(const CallbackSlot&) = delete;
  CallbackSlot& operator=(const CallbackSlot&) = delete;

  // Replaces the callback; an empty function empties the slot. Takes effect
  // from the next event that an event thread handles.
  CallbackSlot& operator=(Function f) {
    cell_->Store(std::move(f));
    return *this;
  }
  // Returns the current callback, or null when the slot is empty.
  std::shared_ptr<const Function> Load() const { return cell_->Load(); }
  explicit operator bool() const { return Load() != nullptr; }
  // Returns the shared storage (for the event threads).
  const std::shared_ptr<Cell>& cell() const { return cell_; }

 private:
  const std::shared_ptr<Cell> cell_ = std::make_shared<Cell>();
};

// How CloseWatcher ends a root's event thread.
enum class CloseMode {
  kAfterNextEvent,  // the thread dispatches the root's next event, then ends
  kNow,             // the thread ends without dispatching any further event
};

// Counters over all roots of one watcher, since it was made.
struct WatcherStats {
  std::uint64_t refusedWatches = 0;    // folder adds refused for the watch limit (ENOSPC)
  std::uint64_t unwatchedFolders = 0;  // folders without a watch now, covered by rescans
  std::uint64_t unwatchedRescans = 0;  // rescans of those folders so far
  std::uint64_t queueOverflows = 0;    // kernel queue overflows, each answered by a rescan
  std::uint64_t rootsAttached = 0;     // times a root folder got its watch (again)
  std::size_t eventThreads = 0;        // event threads that have not ended yet
};

struct WatcherOptions {
  // How often the folders that the watch limit left without a watch are
  // looked through for changed files.
  std::chrono::nanoseconds unwatchedRescanInterval = std::chrono::seconds(30);
};

// Watches whole folder trees ("roots"): one inotify descriptor and one event
// thread per root. Each event is dispatched by what its path is when it is
// handled: gone (OnRemove; by default the path's watch is removed), a folder
// (OnDirAdd; by default it is added), or anything else (OnFileChange); then
// OnAny. Each callback gets the path and the op text (see OpText).
//
// Behaviour worth knowing:
// - A folder that is created in, or moved into, a tree is added and walked:
//   its sub-folders are added and every file already inside is reported as if
//   its event "CREATE" had arrived (OnFileChange, then OnAny). A true OnDirAdd
//   means add and walk, false neither; any other event on an existing folder
//   only adds it again. A symbolic link is never walked, here or anywhere.
// - A folder event whose path is a symbolic link (below the root) is no
//   folder of the tree: it is neither offered to OnDirAdd nor added, so no
//   folder outside the tree comes under watch through it; OnAny still sees
//   it. A root that is itself a link is followed.
// - A root that is missing (or not a folder), or that goes away (deleted,
//   moved off), is waited for: the nearest existing folder above it is
//   watched for its creation, and the folder that appears under the root's
//   path is added and walked like a folder moved in. None of the anchor's
//   own events reach a callback.
// - A folder that leaves a tree (moved out or renamed) loses its watch and
//   those of every folder below it; a rename inside the tree is then added
//   and walked under its new path.
// - Kernel queue overflow: the root is walked again, every folder is added,
//   and every file whose status (ctime) changed since 2 s before the moment
//   the root's queue was last seen empty before the overflow is reported to
//   OnFileChange and OnAny with "WRITE". Every event lost in the overflow was
//   queued after that moment; the 2 s cover coarse file-system clocks.
//   Removals lost in an overflow are not reported.
// - Watch limit (fs.inotify.max_user_watches): a refused folder is counted in
//   Stats().refusedWatches and skipped; the walk goes on below and beside it,
//   so every folder that gets a watch works, and a new folder's existing files
//   are reported even when its own watch is refused. Every refused folder is
//   then looked through each unwatchedRescanInterval: files whose ctime
//   changed since the previous pass go to OnFileChange and OnAny as "WRITE",
//   new folders in it are added (or covered the same way), and a folder
//   that gets its watch at last leaves the rescans. OnWatchLimit is called
//   after the first walk that left folders out, and again after each later
//   walk that left more out than the count it was last given.
// - Unreadable folders, and folders whose path is PATH_MAX bytes or longer,
//   are skipped with what lies below them. An event whose path cannot be
//   examined (too long, a symbolic-link loop) is dispatched as a removal.
// - A root that is a file, missing or unreadable makes WatchDir fail with the
//   kernel's error (ENOTDIR, ENOENT, EACCES); the root stays listed and its
//   event thread waits, as for any root whose add failed.
// - Watching a root twice leaves two notifiers: every event arrives twice and
//   only the later one is listed (and can be closed).
//
// Lifetime of the event threads: a thread holds shared references to its
// root's notifier and to the callback cells, never to the FileWatcher itself.
// CloseWatcher (kAfterNextEvent) lets it dispatch the root's next event and
// then end; kNow ends it at once. Destroying the FileWatcher ends every thread
// it started without dispatching further events: it waits for running
// callbacks to return, except when it runs inside a callback, whose thread
// then ends as soon as that callback returns. Destroy it before static objects
// that the callbacks use go away (e.g. before std::exit).
//
// Thread safety: safe. WatchDir, CloseWatcher, Wait, Stats and slot
// assignments may be called from any thread, also from inside callbacks.
// Callbacks of one root run one at a time in event order on its event thread;
// those of different roots run concurrently. No internal lock is held while a
// callback runs.
class FileWatcher {
 public:
  explicit FileWatcher(WatcherOptions options = {});
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // Called for an event whose path is not a folder: one found to exist (a
  // link to a file included), or a pure modify, passed on without a stat
  // (only a file is written to; were it gone, its removal event follows).
  CallbackSlot<void(const std::string& path, const std::string& op)> OnFileChange;
  // Called for an event whose path is a folder; true means add it.
  CallbackSlot<bool(const std::string& path, const std::string& op)> OnDirAdd;
  // Called for an event whose path can't be examined; true means remove its watch.
  CallbackSlot<bool(const std::string& path, const std::string& op)> OnRemove;
  // Called last, for every event, whatever branch was taken.
  CallbackSlot<void(const std::string& path, const std::string& op)> OnAny;
  // Called with the number of folders without a watch at the end of a walk
  // that the watch limit left folders out of (on the thread that walked),
  // if set by then: the first such walk, and each later one that leaves the
  // count higher than it was last told.
  CallbackSlot<void(std::size_t unwatchedFolders)> OnWatchLimit;

  // Puts the tree at `root` (made absolute and cleaned) under watch and
  // returns once every folder below it is added. Fails when the path can't be
  // made absolute or no inotify instance can be made (nothing changes then),
  // or when the root itself can't be watched (the root stays listed).
  Status WatchDir(const std::string& root);
  // Takes `root` (made absolute and cleaned) out of the list and asks its
  // event thread to end as `mode` says; "*" or "" closes every root. A root
  // that is not listed is no error; fails only when `root` can't be made
  // absolute.
  Status CloseWatcher(const std::string& root, CloseMode mode = CloseMode::kAfterNextEvent);
  // Blocks until the list of roots is empty.
  void Wait();
  // Returns the listed roots, sorted.
  std::vector<std::string> Roots() const;
  // Returns the counters of refused watches, overflows, attaches and threads.
  WatcherStats Stats() const;

  // Defined in watcher.cc; public only so that the event threads' code can name them.
  struct Root;   // one watched tree; shared with its event thread
  struct Hooks;  // callback cells and counters; shared with every event thread

 private:
  void reapFinished();
  bool listEmpty() const VS_REQUIRES(listMu_);

  // watcherList: absolute root path -> root. The map is thread-safe itself;
  // every change to it is also made under listMu_, so that Wait, which
  // tests it under listMu_, cannot miss the close that empties it.
  mutable Mutex listMu_;
  cmap::ConcurrentMap<std::string, std::shared_ptr<Root>> watcherList_;
  std::condition_variable_any listEmptied_;  // signalled after every close
  const std::shared_ptr<Hooks> hooks_;
  // Every event thread started and not yet joined, with its root.
  mutable Mutex threadsMu_;
  std::vector<std::pair<std::shared_ptr<Root>, std::thread>> threads_ VS_GUARDED_BY(threadsMu_);
};

// Returns a new FileWatcher with an empty list and empty callback slots.
std::shared_ptr<FileWatcher> Watcher(WatcherOptions options = {});

}  // namespace vs::fs
