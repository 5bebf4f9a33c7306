#include "fs/inotify_instance.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace vs::fs::internal {
namespace {

// One read takes up to this much at least (a few thousand events), and the
// backlog read ahead of the dispatch may grow to kMaxBacklog (about 300,000
// events) before the kernel's own queue (fs.inotify.max_queued_events) has
// to hold the rest.
constexpr std::size_t kMinRead = 256 * 1024;
constexpr std::size_t kMaxBacklog = 16 * 1024 * 1024;
// What a drained buffer keeps of the memory it used: enough for everyday
// trickles of events, which then cost no page faults; a burst's pages past
// it are given back.
constexpr std::size_t kKeepResident = 64 * 1024;
// Events dispatched between two top-ups of the backlog.
constexpr unsigned kTopUpEvery = 64;
// An event with the longest name (NAME_MAX bytes, NUL-padded to 16 bytes).
constexpr std::size_t kLargestEvent = sizeof(inotify_event) + NAME_MAX + 1;
// How many events after a file's creation are searched for its first write
// (writers working side by side interleave their events).
constexpr int kLookAhead = 32;

std::int64_t wallNanos() {
  // The real clock, not the Clock seam: the value is compared with file
  // ctimes, which the kernel stamps from CLOCK_REALTIME.
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

std::int64_t monotonicNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

Result<PageSpan> PageSpan::Map(std::size_t bytes) {
  void* at = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (at == MAP_FAILED) return Fail(ErrnoError("mmap " + std::to_string(bytes) + " bytes"));
  // With transparent huge pages "always", a first write would make 2 MiB
  // resident at once. Fails only where the kernel has no huge pages.
  (void)::madvise(at, bytes, MADV_NOHUGEPAGE);
  PageSpan span;
  span.data_ = static_cast<char*>(at);
  span.size_ = bytes;
  return span;
}

PageSpan::~PageSpan() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

PageSpan::PageSpan(PageSpan&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

PageSpan& PageSpan::operator=(PageSpan&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void PageSpan::Release(std::size_t from, std::size_t to) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  from = (from + page - 1) / page * page;
  to = std::min(to, size_) / page * page;
  // Cannot fail on a private anonymous mapping of our own.
  if (from < to) (void)::madvise(data_ + from, to - from, MADV_DONTNEED);
}

Result<std::unique_ptr<InotifyInstance>> InotifyInstance::Create() {
  UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd.valid()) return Fail(ErrnoError("inotify_init1"));
  UniqueFd wakeFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wakeFd.valid()) return Fail(ErrnoError("eventfd"));
  // Address space, not memory: a root that sees a few events a minute uses
  // a page of it. (A zero-filled vector would have cost 256 KiB per root.)
  Result<PageSpan> buffer = PageSpan::Map(kMaxBacklog);
  if (!buffer) return Fail(buffer.error());
  return std::unique_ptr<InotifyInstance>(
      new InotifyInstance(std::move(fd), std::move(wakeFd), std::move(*buffer)));
}

InotifyInstance::InotifyInstance(UniqueFd inotifyFd, UniqueFd wakeFd, PageSpan buffer)
    : fd_(inotifyFd.get()),
      wakeFd_(wakeFd.get()),
      ownFd_(std::move(inotifyFd)),
      ownWakeFd_(std::move(wakeFd)),
      buf_(std::move(buffer)),
      cap_(kMinRead),
      quietSince_(wallNanos()) {}

InotifyInstance::~InotifyInstance() { Close(); }

void InotifyInstance::Close() {
  MutexLock lock(mu_);
  if (closed_) return;
  closed_ = true;
  ownFd_.Reset();
  ownWakeFd_.Reset();
  paths_.clear();
  wds_.clear();
  anchorWd_ = -1;
  anchorPath_.clear();
}

void InotifyInstance::wake() {
  MutexLock lock(mu_);  // the descriptor stays open while we write to it
  if (closed_) return;
  const std::uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);  // can only fail on counter overflow
}

void InotifyInstance::RequestStop() {
  stop_.store(true, std::memory_order_release);
  wake();
}

void InotifyInstance::SetTimer(std::int64_t deadlineNanos) {
  timer_.store(deadlineNanos, std::memory_order_release);
  wake();
}

Result<int> InotifyInstance::Add(const std::string& path, bool followLink) {
  // Walks and events build clean paths already; only another path is
  // copied to be cleaned (a walk adds tens of thousands of folders).
  std::string cleaned;
  const std::string& clean = IsCleanAbsolute(path) ? path : (cleaned = CleanAbsolute(path));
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
    // The same folder under a new path (reached through a link): the newest
    // path names its events from now on.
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

Status InotifyInstance::Remove(const std::string& path) {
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

std::size_t InotifyInstance::RemoveTree(const std::string& folder) {
  MutexLock lock(mu_);
  if (closed_) return 0;
  return removeTreeLocked(CleanAbsolute(folder));
}

std::size_t InotifyInstance::removeTreeLocked(const std::string& folder) {
  std::vector<int> gone;
  for (const auto& [wd, path] : paths_) {
    if (AtOrInside(path, folder)) gone.push_back(wd);
  }
  for (const int wd : gone) {
    (void)::inotify_rm_watch(fd_, wd);  // may already be gone
    forgetLocked(wd);
  }
  return gone.size();
}

Status InotifyInstance::SetAnchor(const std::string& folder) {
  const std::string clean = CleanAbsolute(folder);
  MutexLock lock(mu_);
  if (closed_) return Fail(ErrnoError(EBADF, "inotify_add_watch " + clean));
  if (anchorWd_ >= 0 && anchorPath_ == clean) return Ok();
  if (anchorWd_ >= 0 && paths_.count(anchorWd_) == 0) (void)::inotify_rm_watch(fd_, anchorWd_);
  anchorWd_ = -1;
  anchorPath_.clear();
  const int wd = ::inotify_add_watch(fd_, clean.c_str(), kAnchorMask | IN_MASK_ADD | IN_ONLYDIR);
  if (wd < 0) return Fail(ErrnoError("inotify_add_watch " + clean));
  anchorWd_ = wd;
  anchorPath_ = clean;
  return Ok();
}

void InotifyInstance::ClearAnchor() {
  MutexLock lock(mu_);
  if (closed_ || anchorWd_ < 0) return;
  if (paths_.count(anchorWd_) == 0) (void)::inotify_rm_watch(fd_, anchorWd_);
  anchorWd_ = -1;
  anchorPath_.clear();
}

bool InotifyInstance::IsWatched(const std::string& path) const {
  MutexLock lock(mu_);
  return wds_.count(path) != 0;
}

std::size_t InotifyInstance::WatchCount() const {
  MutexLock lock(mu_);
  return paths_.size();
}

void InotifyInstance::forgetLocked(int wd) {
  auto it = paths_.find(wd);
  if (it == paths_.end()) return;
  auto byPath = wds_.find(it->second);
  if (byPath != wds_.end() && byPath->second == wd) wds_.erase(byPath);
  paths_.erase(it);
}

std::optional<Event> InotifyInstance::Next() {
  for (;;) {
    if (StopRequested()) return std::nullopt;
    if (++sinceTopUp_ >= kTopUpEvery && bufPos_ < bufLen_) {
      sinceTopUp_ = 0;
      (void)readMore();
    }
    if (bufPos_ + sizeof(inotify_event) > bufLen_) {
      if (!fill()) return std::nullopt;
      if (bufLen_ == 0) {
        Event timer;
        timer.kind = EventKind::kTimer;
        return timer;
      }
      continue;
    }
    inotify_event head;
    std::memcpy(&head, buf_.data() + bufPos_, sizeof head);
    if (bufPos_ + sizeof head + head.len > bufLen_) {  // never from a sound kernel
      bufPos_ = bufLen_;
      continue;
    }
    const char* name = buf_.data() + bufPos_ + sizeof head;
    while (segments_.size() > 1 && segments_.front().end <= bufPos_) segments_.pop_front();
    const std::int64_t quietBefore = segments_.empty() ? quietSince_ : segments_.front().quietBefore;
    bufPos_ += sizeof head + head.len;
    if ((head.mask & IN_Q_OVERFLOW) != 0) {
      Event overflow;
      overflow.kind = EventKind::kOverflow;
      overflow.quietSinceNanos = quietBefore;
      return overflow;
    }
    Event ev;
    ev.mask = head.mask;
    {
      MutexLock lock(mu_);
      auto it = paths_.find(head.wd);
      if (it == paths_.end()) {
        if (head.wd != anchorWd_ || anchorWd_ < 0) continue;  // removed or forgotten
        if ((head.mask & IN_IGNORED) != 0) continue;
        ev.kind = EventKind::kAnchor;
        ev.path = anchorPath_;
        if ((head.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
          (void)::inotify_rm_watch(fd_, anchorWd_);
          anchorWd_ = -1;
          anchorPath_.clear();
        }
      } else {
        if ((head.mask & IN_IGNORED) != 0) {
          forgetLocked(head.wd);
          continue;
        }
        ev.path = it->second;
        if ((head.mask & IN_DELETE_SELF) != 0) {
          forgetLocked(head.wd);
        } else if ((head.mask & IN_MOVE_SELF) != 0) {
          removeTreeLocked(ev.path);
        }
      }
    }
    if (head.len > 0) {
      const std::string_view entry(name, ::strnlen(name, head.len));  // the name is NUL-padded
      if (ev.path.back() != '/') ev.path += '/';
      ev.path += entry;
      if (ev.kind == EventKind::kChange && (head.mask & (IN_MOVED_FROM | IN_ISDIR)) == (IN_MOVED_FROM | IN_ISDIR)) {
        MutexLock lock(mu_);
        if (!closed_) removeTreeLocked(ev.path);  // a folder that left, or was renamed
      }
      if (ev.kind == EventKind::kChange) {
        ev.written = IsPlainWrite(head.mask) ||
                     ((head.mask & (IN_CREATE | IN_ISDIR)) == IN_CREATE && writtenLater(head.wd, entry));
      }
    }
    return ev;
  }
}

// A new file is nearly always written next: finding that write among the
// events already read spares the watcher a look at the path (a path lookup
// per created file, half its work in a burst). Only the first later event of
// the same name counts: were the name removed or replaced, that event would
// come before any write of whatever took its place.
bool InotifyInstance::writtenLater(int wd, std::string_view name) const {
  std::size_t pos = bufPos_;
  for (int seen = 0; seen < kLookAhead && pos + sizeof(inotify_event) <= bufLen_; ++seen) {
    inotify_event head;
    std::memcpy(&head, buf_.data() + pos, sizeof head);
    const char* at = buf_.data() + pos + sizeof head;
    pos += sizeof head + head.len;
    if (pos > bufLen_ || (head.mask & IN_Q_OVERFLOW) != 0) return false;
    if (head.wd != wd) continue;
    if (head.len == 0) return false;  // the folder itself changed (went away, say)
    if (std::string_view(at, ::strnlen(at, head.len)) == name) return IsPlainWrite(head.mask);
  }
  return false;
}

bool InotifyInstance::readMore() {
  if (bufPos_ == bufLen_) {
    drained();
  } else if (cap_ - bufLen_ < kMinRead && bufPos_ > 0) {
    std::memmove(buf_.data(), buf_.data() + bufPos_, bufLen_ - bufPos_);
    for (Segment& seg : segments_) seg.end = seg.end > bufPos_ ? seg.end - bufPos_ : 0;
    bufLen_ -= bufPos_;
    bufPos_ = 0;
  }
  if (cap_ - bufLen_ < kMinRead) {
    if (cap_ >= buf_.size()) return false;  // the kernel's queue holds the rest
    cap_ = std::min(buf_.size(), cap_ * 2);
  }
  const std::int64_t before = wallNanos();
  const ssize_t n = ::read(fd_, buf_.data() + bufLen_, cap_ - bufLen_);
  if (n <= 0) return false;
  segments_.push_back({bufLen_ + static_cast<std::size_t>(n), quietSince_});
  bufLen_ += static_cast<std::size_t>(n);
  highWater_ = std::max(highWater_, bufLen_);
  // The kernel stops a read at an empty queue or at an event that does not
  // fit; with room left for the largest event, the queue was empty, and no
  // FIONREAD call is needed to tell.
  if (cap_ - bufLen_ >= kLargestEvent) quietSince_ = before;
  return true;
}

void InotifyInstance::drained() {
  bufPos_ = bufLen_ = 0;
  cap_ = kMinRead;
  segments_.clear();
  if (highWater_ > kKeepResident) buf_.Release(kKeepResident, highWater_);
  highWater_ = std::min(highWater_, kKeepResident);
}

// Waits until events are in buf_ (bufPos_ < bufLen_) or the timer is due
// (nothing buffered); false when Next must end.
bool InotifyInstance::fill() {
  for (;;) {
    if (StopRequested()) return false;
    int timeoutMs = -1;
    if (const std::int64_t deadline = timer_.load(std::memory_order_acquire); deadline > 0) {
      const std::int64_t left = deadline - monotonicNanos();
      if (left <= 0) {
        timer_.store(0, std::memory_order_relaxed);
        drained();
        return true;
      }
      timeoutMs = static_cast<int>(std::min<std::int64_t>((left + 999'999) / 1'000'000, 60'000));
    }
    // Under a burst the queue is rarely empty: read first, and wait in poll
    // only when there is nothing to read.
    errno = 0;
    if (readMore()) return true;
    if (errno != 0 && errno != EAGAIN && errno != EINTR) return false;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, timeoutMs) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (StopRequested()) return false;
    if (fds[1].revents != 0) {
      std::uint64_t count = 0;
      (void)!::read(wakeFd_, &count, sizeof count);  // a new deadline; look again
    }
    if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) return false;
  }
}

}  // namespace vs::fs::internal
