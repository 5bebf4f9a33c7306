// The change notifier behind each watched root: one inotify instance, its
// table of watched folders, and the reading of events, which the root's event
// thread does itself (events wait in the kernel's queue while a callback
// runs). Private to the fs folder.
#pragma once

#include <sys/inotify.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.h"
#include "base/thread_annotations.h"

namespace vs::fs::internal {

// Returns `path` (which must start with "/") with runs of "/" made one, "."
// dropped, each ".." removing the element before it (never above "/"), and
// no "/" at the end.
std::string CleanAbsolute(std::string_view path);
// Returns `path` made absolute against the working folder and cleaned.
Result<std::string> MakeAbsolute(const std::string& path);

// The bits every folder is watched for.
inline constexpr std::uint32_t kWatchMask = IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                            IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;

struct Event {
  std::string path;        // watched folder + "/" + name, or the folder itself
  std::uint32_t mask = 0;  // the raw inotify bits
  // True when the kernel dropped events; path and mask are empty then, and
  // `quietSinceNanos` is the wall time (CLOCK_REALTIME) just before the last
  // read that left the queue empty: every dropped event came after it.
  bool overflow = false;
  std::int64_t quietSinceNanos = 0;
};

// Thread safety: Add, Remove, WatchCount, RequestStop, StopRequested and
// Close are safe from any thread; Next is confined to the one event thread.
// The watch table and `closed_` are guarded by `mu_`; the read buffer belongs
// to the event thread.
class Notifier {
 public:
  // Makes an inotify instance and its stop eventfd.
  static Result<std::unique_ptr<Notifier>> Create();
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Watches the folder at `path` (cleaned first), merging with an existing
  // watch of the same folder (IN_MASK_ADD). With `followLink` false a path
  // that is a symbolic link is refused. Returns the watch descriptor.
  Result<int> Add(const std::string& path, bool followLink = true);
  // Ends the watch of `path`; fails when the path is not watched.
  Status Remove(const std::string& path);
  // Returns the next event, waiting as long as it takes; nullopt once a stop
  // was requested, the instance was closed, or reading failed. Events with
  // IN_IGNORED and events of forgotten watches are not delivered. On
  // IN_DELETE_SELF the watch is forgotten, on IN_MOVE_SELF it is removed,
  // before the event is delivered.
  std::optional<Event> Next();
  // Makes Next return nullopt from now on, waking it if it waits.
  void RequestStop();
  bool StopRequested() const { return stop_.load(std::memory_order_acquire); }
  // Releases both descriptors; closing twice is harmless.
  void Close();
  std::size_t WatchCount() const;

 private:
  Notifier(int inotifyFd, int stopFd);
  bool fill();  // waits for and reads the next batch; false when Next must end
  void forgetLocked(int wd) VS_REQUIRES(mu_);

  const int fd_;      // the inotify descriptor
  const int stopFd_;  // eventfd, written once by RequestStop
  // Release/acquire: a thread that sees the flag also sees what the stopper
  // did before; the eventfd only wakes poll().
  std::atomic<bool> stop_{false};

  mutable Mutex mu_;
  bool closed_ VS_GUARDED_BY(mu_) = false;
  std::unordered_map<int, std::string> paths_ VS_GUARDED_BY(mu_);  // wd -> folder path
  std::unordered_map<std::string, int> wds_ VS_GUARDED_BY(mu_);    // folder path -> wd

  // Event thread only.
  std::unique_ptr<char[]> buf_;
  std::size_t bufLen_ = 0, bufPos_ = 0;
  std::int64_t quietSince_ = 0;         // last time the queue was seen empty
  std::int64_t batchQuietSince_ = -1;   // the current batch's, applied once it is used up
};

}  // namespace vs::fs::internal
