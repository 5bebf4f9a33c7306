// One inotify instance behind each watched root: its table of watched
// folders, the anchor watch that waits for a missing root to appear, a timer
// for the rescans of folders the watch limit left out, and the reading of
// events, which the root's event thread does itself (events wait in the
// kernel's queue while a callback runs). Private to the fs folder.
#pragma once

#include <sys/inotify.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "base/thread_annotations.h"
#include "base/unique_fd.h"
#include "fs/path.h"

namespace vs::fs::internal {

// The bits every folder of a tree is watched for.
inline constexpr std::uint32_t kWatchMask = IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                            IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;
// The bits of an anchor: something may have appeared in it, or it went away.
inline constexpr std::uint32_t kAnchorMask = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

enum class EventKind {
  kChange,    // an event of a watched folder of the tree
  kAnchor,    // an event of the anchor: the missing root may be closer now
  kOverflow,  // the kernel dropped events
  kTimer,     // the deadline set with SetTimer has passed
};

struct Event {
  EventKind kind = EventKind::kChange;
  std::string path;        // watched folder + "/" + name, or the folder itself
  std::uint32_t mask = 0;  // the raw inotify bits
  // For kOverflow: the wall time (CLOCK_REALTIME) just before the last read
  // that left the queue empty; every dropped event came after it.
  std::int64_t quietSinceNanos = 0;
  // For kChange: the entry is known to be no folder and no link without a
  // look at it, because this event, or one already read after it for the
  // same name, is a write through that name (see IsPlainWrite).
  bool written = false;
};

// Returns whether `mask` is a write and nothing else: a write to an entry
// through its own name, which a folder never gets and a link never does
// (writes through a link are the target's).
inline bool IsPlainWrite(std::uint32_t mask) {
  constexpr std::uint32_t kOther = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF |
                                   IN_MOVE_SELF | IN_ATTRIB | IN_ISDIR;
  return (mask & IN_MODIFY) != 0 && (mask & kOther) == 0;
}

// A fixed span of anonymous memory, mapped once and unmapped by its owner.
// Only the pages written take memory; Release gives pages back.
// Thread safety: compatible; its user writes into it from one thread.
class PageSpan {
 public:
  // Maps `bytes` of address space, reserving no swap for it.
  static Result<PageSpan> Map(std::size_t bytes);
  PageSpan() = default;
  ~PageSpan();
  PageSpan(PageSpan&& other) noexcept;
  PageSpan& operator=(PageSpan&& other) noexcept;
  PageSpan(const PageSpan&) = delete;
  PageSpan& operator=(const PageSpan&) = delete;

  char* data() const { return data_; }
  std::size_t size() const { return size_; }
  // Returns the whole pages inside [from, to) to the kernel; they read as
  // zeros the next time.
  void Release(std::size_t from, std::size_t to);

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

// Thread safety: everything but Next is safe from any thread; Next is
// confined to the one event thread. The watch table, `closed_` and the
// descriptors' owners are guarded by `mu_`; the read buffer belongs to the
// event thread.
class InotifyInstance {
 public:
  // Makes an inotify instance and its wake-up eventfd.
  static Result<std::unique_ptr<InotifyInstance>> Create();
  ~InotifyInstance();
  InotifyInstance(const InotifyInstance&) = delete;
  InotifyInstance& operator=(const InotifyInstance&) = delete;

  // Watches the folder at `path` (cleaned first), merging with an existing
  // watch of the same folder (IN_MASK_ADD). With `followLink` false a path
  // that is a symbolic link is refused. Returns the watch descriptor.
  Result<int> Add(const std::string& path, bool followLink = true);
  // Ends the watch of `path`; fails when the path is not watched.
  Status Remove(const std::string& path);
  // Ends the watch of `folder` and of every watched folder below it; returns
  // how many it ended.
  std::size_t RemoveTree(const std::string& folder);
  // Makes `folder` the anchor (replacing the previous one): its events come
  // as kAnchor, never as changes.
  Status SetAnchor(const std::string& folder);
  void ClearAnchor();
  // Returns whether `path` (clean) has a watch of the tree.
  bool IsWatched(const std::string& path) const;

  // Returns the next event, waiting as long as it takes; nullopt once a stop
  // was requested, the instance was closed, or reading failed. Events with
  // IN_IGNORED and events of forgotten watches are not delivered. Before an
  // event is delivered: on IN_DELETE_SELF its watch is forgotten; on
  // IN_MOVE_SELF, and on IN_MOVED_FROM of a folder, the watches of the
  // folder that left and of everything below it are removed (they would
  // report under the old paths).
  std::optional<Event> Next();
  // Makes Next return a kTimer event once CLOCK_MONOTONIC passes
  // `deadlineNanos` (0: never); wakes Next to notice the new deadline.
  void SetTimer(std::int64_t deadlineNanos);
  // Makes Next return nullopt from now on, waking it if it waits.
  void RequestStop();
  bool StopRequested() const { return stop_.load(std::memory_order_acquire); }
  // Releases both descriptors; closing twice is harmless.
  void Close();
  // Returns the number of watches of the tree (the anchor not counted).
  std::size_t WatchCount() const;

 private:
  InotifyInstance(UniqueFd inotifyFd, UniqueFd wakeFd, PageSpan buffer);
  bool fill();  // waits for and reads the next batch; false when Next must end
  void forgetLocked(int wd) VS_REQUIRES(mu_);
  std::size_t removeTreeLocked(const std::string& folder) VS_REQUIRES(mu_);
  void wake();

  // The numbers stay as they were after Close: the event thread reads them
  // without the lock, and poll() reports a closed one (POLLNVAL) where it
  // would skip a -1 and wait on nothing.
  const int fd_;      // the inotify descriptor
  const int wakeFd_;  // eventfd: RequestStop and SetTimer wake poll() with it
  UniqueFd ownFd_ VS_GUARDED_BY(mu_);  // own fd_ and wakeFd_ until Close
  UniqueFd ownWakeFd_ VS_GUARDED_BY(mu_);
  // Release/acquire: a thread that sees the flag also sees what the stopper
  // did before; the eventfd only wakes poll().
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> timer_{0};  // monotonic deadline; 0: none

  mutable Mutex mu_;
  bool closed_ VS_GUARDED_BY(mu_) = false;
  std::unordered_map<int, std::string> paths_ VS_GUARDED_BY(mu_);  // wd -> folder path
  std::unordered_map<std::string, int> wds_ VS_GUARDED_BY(mu_);    // folder path -> wd
  int anchorWd_ VS_GUARDED_BY(mu_) = -1;
  std::string anchorPath_ VS_GUARDED_BY(mu_);

  // Event thread only. The kernel's queue is drained into buf_ ahead of the
  // dispatch (a top-up every few events), so that a burst waits here, in
  // memory up to kMaxBacklog, rather than overflowing the kernel's queue.
  // The memory a burst took is given back once it has been dispatched.
  struct Segment {
    std::size_t end;           // where the bytes of one read end in buf_
    std::int64_t quietBefore;  // quietSince_ as it was before that read
  };
  bool readMore();  // one read without waiting; false when nothing came
  bool writtenLater(int wd, std::string_view name) const;
  void drained();  // buf_ holds nothing more: start it afresh
  PageSpan buf_;
  std::size_t bufLen_ = 0, bufPos_ = 0;
  // How much of buf_ reads may fill now: grown by doubling as a backlog
  // needs, back to its least once the backlog is dispatched.
  std::size_t cap_;
  std::size_t highWater_ = 0;  // the furthest bufLen_ since buf_'s pages were last given back
  std::deque<Segment> segments_;
  std::int64_t quietSince_ = 0;  // before the latest read that left the queue empty
  unsigned sinceTopUp_ = 0;
};

}  // namespace vs::fs::internal
