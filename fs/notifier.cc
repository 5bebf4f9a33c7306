#include "fs/notifier.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vs::fs::internal {
namespace {

// Large enough for a few thousand events per read: the more one read takes,
// the more room the kernel's queue (fs.inotify.max_queued_events) has left.
constexpr std::size_t kBufferSize = 256 * 1024;

std::int64_t wallNanos() {
  // The real clock, not the Clock seam: the value is compared with file
  // ctimes, which the kernel stamps from CLOCK_REALTIME.
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

Result<std::unique_ptr<Notifier>> Notifier::Create() {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("inotify_init1"));
  const int stopFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (stopFd < 0) {
    Error err = ErrnoError("eventfd");
    ::close(fd);
    return Fail(std::move(err));
  }
  return std::unique_ptr<Notifier>(new Notifier(fd, stopFd));
}

Notifier::Notifier(int inotifyFd, int stopFd)
    : fd_(inotifyFd), stopFd_(stopFd), buf_(new char[kBufferSize]), quietSince_(wallNanos()) {}

Notifier::~Notifier() { Close(); }

void Notifier::Close() {
  MutexLock lock(mu_);
  if (closed_) return;
  closed_ = true;
  ::close(fd_);
  ::close(stopFd_);
  paths_.clear();
  wds_.clear();
}

void Notifier::RequestStop() {
  stop_.store(true, std::memory_order_release);
  MutexLock lock(mu_);  // the descriptor stays open while we write to it
  if (closed_) return;
  const std::uint64_t one = 1;
  (void)!::write(stopFd_, &one, sizeof one);  // can only fail on counter overflow
}

Result<int> Notifier::Add(const std::string& path, bool followLink) {
  const std::string clean = CleanAbsolute(path);
  std::uint32_t mask = kWatchMask | IN_MASK_ADD | IN_ONLYDIR;
  if (!followLink) mask |= IN_DONT_FOLLOW;
  MutexLock lock(mu_);
  if (closed_) return Fail(ErrnoError(EBADF, "inotify_add_watch " + clean));
  // Under the lock, so the event thread can't see an event of this watch
  // before its path is in the table.
  const int wd = ::inotify_add_watch(fd_, clean.c_str(), mask);
  if (wd < 0) return Fail(ErrnoError("inotify_add_watch " + clean));
  auto [it, inserted] = paths_.try_emplace(wd, clean);
  if (!inserted) {
    if (it->second == clean) return wd;
    // The same folder under a new path (it was moved, or reached through a
    // link): the newest path names its events from now on.
    auto old = wds_.find(it->second);
    if (old != wds_.end() && old->second == wd) wds_.erase(old);
    it->second = clean;
  }
  auto [other, fresh] = wds_.try_emplace(clean, wd);
  if (!fresh && other->second != wd) {
    // Another folder was watched under this path (it was replaced); that
    // watch keeps running until its IN_IGNORED, but the path means this one.
    other->second = wd;
  }
  return wd;
}

Status Notifier::Remove(const std::string& path) {
  const std::string clean = CleanAbsolute(path);
  MutexLock lock(mu_);
  auto it = wds_.find(clean);
  if (closed_ || it == wds_.end()) return Fail(TextError("inotify_rm_watch " + clean + ": not watched"));
  const int wd = it->second;
  const int rc = ::inotify_rm_watch(fd_, wd);
  const int err = errno;
  forgetLocked(wd);
  if (rc != 0) return Fail(ErrnoError(err, "inotify_rm_watch " + clean));
  return Ok();
}

std::size_t Notifier::WatchCount() const {
  MutexLock lock(mu_);
  return paths_.size();
}

void Notifier::forgetLocked(int wd) {
  auto it = paths_.find(wd);
  if (it == paths_.end()) return;
  auto byPath = wds_.find(it->second);
  if (byPath != wds_.end() && byPath->second == wd) wds_.erase(byPath);
  paths_.erase(it);
}

bool Notifier::fill() {
  if (batchQuietSince_ >= 0) quietSince_ = batchQuietSince_;
  batchQuietSince_ = -1;
  bufLen_ = bufPos_ = 0;
  for (;;) {
    if (StopRequested()) return false;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents != 0 || StopRequested()) return false;
    if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) return false;
    const std::int64_t before = wallNanos();
    const ssize_t n = ::read(fd_, buf_.get(), kBufferSize);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    if (n == 0) continue;
    int left = 0;
    if (::ioctl(fd_, FIONREAD, &left) == 0 && left == 0) batchQuietSince_ = before;
    bufLen_ = static_cast<std::size_t>(n);
    return true;
  }
}

std::optional<Event> Notifier::Next() {
  for (;;) {
    if (StopRequested()) return std::nullopt;
    if (bufPos_ + sizeof(inotify_event) > bufLen_) {
      if (!fill()) return std::nullopt;
      continue;
    }
    inotify_event head;
    std::memcpy(&head, buf_.get() + bufPos_, sizeof head);
    if (bufPos_ + sizeof head + head.len > bufLen_) {  // never from a sound kernel
      bufPos_ = bufLen_;
      continue;
    }
    const char* name = buf_.get() + bufPos_ + sizeof head;
    bufPos_ += sizeof head + head.len;
    if ((head.mask & IN_Q_OVERFLOW) != 0) {
      Event ev;
      ev.overflow = true;
      ev.quietSinceNanos = quietSince_;
      return ev;
    }
    Event ev;
    ev.mask = head.mask;
    {
      MutexLock lock(mu_);
      auto it = paths_.find(head.wd);
      if (it == paths_.end()) continue;  // already removed or forgotten
      if ((head.mask & IN_IGNORED) != 0) {
        forgetLocked(head.wd);
        continue;
      }
      ev.path = it->second;
      if ((head.mask & IN_DELETE_SELF) != 0) {
        forgetLocked(head.wd);
      } else if ((head.mask & IN_MOVE_SELF) != 0) {
        (void)::inotify_rm_watch(fd_, head.wd);  // may already be gone
        forgetLocked(head.wd);
      }
    }
    if (head.len > 0) {
      if (ev.path.back() != '/') ev.path += '/';
      ev.path.append(name, ::strnlen(name, head.len));  // the name is NUL-padded
    }
    return ev;
  }
}

}  // namespace vs::fs::internal
