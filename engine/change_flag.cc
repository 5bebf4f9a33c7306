#include "engine/change_flag.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vs::engine {

namespace {

// Everything that can change what a folder holds or what a file says; the
// folder's own end (deleted, moved away) ends the watch.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

ChangeFlag::ChangeFlag(std::string folder, std::string name)
    : folder_(std::move(folder)), name_(std::move(name)) {}

bool ChangeFlag::addWatch() {
  if (!inotify_.valid()) inotify_ = UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify_.valid()) return false;
  wd_ = ::inotify_add_watch(inotify_.get(), folder_.c_str(), kMask);
  return wd_ >= 0;
}

bool ChangeFlag::TakeChanged() {
  if (wd_ < 0) {
    // Without a watch nothing can be told: every look counts as a change,
    // and the one that gets the watch back too (what happened meanwhile is
    // unknown).
    (void)addWatch();
    first_ = false;
    return true;
  }
  bool changed = first_;
  first_ = false;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = RetryOnEintr([&] { return ::read(inotify_.get(), buf, sizeof buf); });
    if (n < 0 && errno == EAGAIN) return changed;  // nothing more queued
    if (n <= 0) return dropWatch();                // blind from here on
    for (ssize_t at = 0; at < n;) {
      inotify_event event{};
      std::memcpy(&event, buf + at, sizeof event);
      const char* nameAt = buf + at + sizeof(inotify_event);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
      // The folder itself deleted or moved away (the watch would follow the
      // moved folder, not the name), or events lost: start again from the
      // name with a fresh descriptor, so no stale event of the old watch
      // remains.
      if ((event.mask & (IN_IGNORED | IN_Q_OVERFLOW | IN_DELETE_SELF | IN_MOVE_SELF)) != 0) return dropWatch();
      if (name_.empty() || (event.len > 0 && name_ == nameAt)) changed = true;
    }
  }
}

bool ChangeFlag::dropWatch() {
  inotify_.Reset();
  wd_ = -1;
  return true;
}

}  // namespace vs::engine
