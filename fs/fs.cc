#include "fs/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "fs/notifier.h"

namespace vs::fs {

using internal::Event;
using internal::Notifier;

// ---------------------------------------------------------------- paths

namespace internal {

std::string CleanAbsolute(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t end = i;
    while (end < path.size() && path[end] != '/') ++end;
    const std::string_view part = path.substr(i, end - i);
    i = end;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      out.resize(out.rfind('/') == std::string::npos ? 0 : out.rfind('/'));
      continue;
    }
    out += '/';
    out += part;
  }
  return out.empty() ? std::string("/") : out;
}

Result<std::string> MakeAbsolute(const std::string& path) {
  if (!path.empty() && path.front() == '/') return CleanAbsolute(path);
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return Fail(Error{ec, "getcwd"});
  return CleanAbsolute(cwd.native() + "/" + path);
}

}  // namespace internal

namespace {

bool strictlyInside(const std::string& child, const std::string& parent) {
  if (parent == "/") return child.size() > 1;
  return child.size() > parent.size() && child.compare(0, parent.size(), parent) == 0 &&
         child[parent.size()] == '/';
}

}  // namespace

Result<std::string> JoinPath(const std::vector<std::string>& elems) {
  if (elems.empty()) return Fail(TextError("no path elements"));
  Result<std::string> first = internal::MakeAbsolute(elems.front());
  if (!first) return first;
  std::string path = std::move(*first);
  for (std::size_t i = 1; i < elems.size(); ++i) {
    std::string joined = internal::CleanAbsolute(path + "/" + elems[i]);
    if (!strictlyInside(joined, path)) return Fail(TextError("path leaked outside of root"));
    path = std::move(joined);
  }
  return path;
}

std::string OpText(uint32_t inotifyMask) {
  static constexpr struct {
    uint32_t bits;
    std::string_view word;
  } kWords[] = {
      {IN_CREATE | IN_MOVED_TO, "CREATE"},     {IN_DELETE | IN_DELETE_SELF, "REMOVE"},
      {IN_MODIFY, "WRITE"},                    {IN_MOVED_FROM | IN_MOVE_SELF, "RENAME"},
      {IN_ATTRIB, "CHMOD"},
  };
  std::string out;
  for (const auto& w : kWords) {
    if ((inotifyMask & w.bits) == 0) continue;
    if (!out.empty()) out += '|';
    out += w.word;
  }
  return out.empty() ? std::string("[no events]") : out;
}

// ---------------------------------------------------------------- shared state

struct FileWatcher::Root {
  Root(std::string p, std::unique_ptr<Notifier> n) : path(std::move(p)), notifier(std::move(n)) {}
  const std::string path;                    // absolute and cleaned
  const std::unique_ptr<Notifier> notifier;  // thread-safe itself; closed by the event thread
  // Set by CloseWatcher, read by the event thread before each wait; it only
  // ever goes from false to true and publishes nothing else.
  std::atomic<bool> close{false};
  // Set by the event thread as its last step (release), so a reaper that
  // reads it (acquire) knows join() won't wait for callbacks.
  std::atomic<bool> finished{false};
};

struct FileWatcher::Hooks {
  template <class Fn>
  using CellPtr = std::shared_ptr<typename CallbackSlot<Fn>::Cell>;
  using ChangeFn = void(const std::string&, const std::string&);
  using DecideFn = bool(const std::string&, const std::string&);

  CellPtr<ChangeFn> fileChange, any;
  CellPtr<DecideFn> dirAdd, remove;
  // Counters for Stats(); no other data hangs on them.
  std::atomic<std::uint64_t> refusedWatches{0};
  std::atomic<std::uint64_t> queueOverflows{0};
  std::atomic<std::size_t> eventThreads{0};
};

using Hooks = FileWatcher::Hooks;
using Root = FileWatcher::Root;

namespace {

// Overflow rescans report files changed up to this long before the queue was
// last seen empty: ctime lags the precise clock by a tick, and FAT stamps in
// 2-second steps.
constexpr std::int64_t kOverflowMarginNanos = 2'000'000'000;

const std::string kCreateOp = "CREATE";
const std::string kWriteOp = "WRITE";

void addFolder(Notifier& n, Hooks& h, const std::string& path, bool followLink) {
  Result<int> added = n.Add(path, followLink);
  if (!added && added.error().code == std::error_code(ENOSPC, std::system_category())) {
    h.refusedWatches.fetch_add(1, std::memory_order_relaxed);
  }
}

struct Entry {
  std::string name;
  bool folder = false;
  bool link = false;
};

// Lists `dir` sorted by name, with each entry's own type (links are not
// followed). With `followLink` false, `dir` itself must not be a link.
Result<std::vector<Entry>> listFolder(const std::string& dir, bool followLink) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW));
  if (fd < 0) return Fail(ErrnoError("open " + dir));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    Error err = ErrnoError("fdopendir " + dir);
    ::close(fd);
    return Fail(std::move(err));
  }
  std::vector<Entry> out;
  int err = 0;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      err = errno;
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    struct stat st;
    if (type == DT_UNKNOWN && ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    out.push_back({std::string(name), type == DT_DIR, type == DT_LNK});
  }
  ::closedir(d);
  if (err != 0) return Fail(ErrnoError(err, "readdir " + dir));
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

enum class Report { kNone, kAll, kChangedSince };

// Adds every folder below a folder, depth first, each before its own
// sub-folders, and reports the files it passes when asked to. Failures (an
// unreadable folder, a refused watch) are passed over; the walk goes on.
class Walker {
 public:
  Walker(Notifier& n, Hooks& h, Report report, std::int64_t sinceNanos = 0)
      : n_(n), h_(h), report_(report), since_(sinceNanos) {}

  void Walk(const std::string& dir, bool followLink) {
    Result<std::vector<Entry>> entries = listFolder(dir, followLink);
    if (!entries) return;
    for (const Entry& e : *entries) {
      if (n_.StopRequested()) return;
      Result<std::string> path = JoinPath({dir, e.name});
      if (!path) continue;
      if (e.folder) {
        addFolder(n_, h_, *path, /*followLink=*/false);
        Walk(*path, /*followLink=*/false);
      } else if (report_ != Report::kNone) {
        reportFile(*path, e);
      }
    }
  }

 private:
  void reportFile(const std::string& path, const Entry& e) {
    if (e.link || report_ == Report::kChangedSince) {
      struct stat st;
      // A dangling link has nothing to scan; a link to a folder is not followed.
      if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return;
      const std::int64_t ctime = std::int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec;
      if (report_ == Report::kChangedSince && ctime < since_) return;
    }
    const std::string& op = report_ == Report::kAll ? kCreateOp : kWriteOp;
    if (auto cb = h_.fileChange->Load()) (*cb)(path, op);
    if (n_.StopRequested()) return;
    if (auto cb = h_.any->Load()) (*cb)(path, op);
  }

  Notifier& n_;
  Hooks& h_;
  const Report report_;
  const std::int64_t since_;
};

void watchDirSub(Notifier& n, Hooks& h, const std::string& dir) {
  Walker(n, h, Report::kNone).Walk(dir, /*followLink=*/true);
}

void dispatch(Notifier& n, Hooks& h, const Event& ev) {
  const std::string op = OpText(ev.mask);
  struct stat st;
  if (::stat(ev.path.c_str(), &st) != 0) {
    auto cb = h.remove->Load();
    // Fails for a file (never watched) and is ignored, as is any failure here.
    if (!cb || (*cb)(ev.path, op)) (void)n.Remove(ev.path);
  } else if (S_ISDIR(st.st_mode)) {
    auto cb = h.dirAdd->Load();
    if (!cb || (*cb)(ev.path, op)) {
      addFolder(n, h, ev.path, /*followLink=*/true);
      // A folder that just appeared may already hold files and folders that
      // no watch saw arrive. The walk refuses a path that is a link.
      if ((ev.mask & (IN_CREATE | IN_MOVED_TO)) != 0 && !n.StopRequested()) {
        Walker(n, h, Report::kAll).Walk(ev.path, /*followLink=*/false);
      }
    }
  } else if (auto cb = h.fileChange->Load()) {
    (*cb)(ev.path, op);
  }
  if (n.StopRequested()) return;
  if (auto cb = h.any->Load()) (*cb)(ev.path, op);
}

void rescan(Notifier& n, Hooks& h, const std::string& root, std::int64_t quietSinceNanos) {
  h.queueOverflows.fetch_add(1, std::memory_order_relaxed);
  addFolder(n, h, root, /*followLink=*/true);
  Walker(n, h, Report::kChangedSince, quietSinceNanos - kOverflowMarginNanos).Walk(root, true);
}

// The event thread of one root. It owns shares of the root and the hooks, so
// it never touches the FileWatcher, which may be gone before it ends.
void runEvents(std::shared_ptr<Root> root, std::shared_ptr<Hooks> hooks) {
  Notifier& n = *root->notifier;
  // The close flag is tested after each event, that is before each wait
  // but the first: a close takes effect after the root's next event, also
  // when it comes before this thread got going.
  for (;;) {
    std::optional<Event> ev = n.Next();
    if (!ev) break;
    if (ev->overflow) {
      rescan(n, *hooks, root->path, ev->quietSinceNanos);
    } else {
      dispatch(n, *hooks, *ev);
    }
    if (root->close.load(std::memory_order_acquire)) break;
  }
  n.Close();
  hooks->eventThreads.fetch_sub(1, std::memory_order_release);
  root->finished.store(true, std::memory_order_release);
}

}  // namespace

// ---------------------------------------------------------------- FileWatcher

FileWatcher::FileWatcher() : hooks_(std::make_shared<Hooks>()) {
  hooks_->fileChange = OnFileChange.cell();
  hooks_->dirAdd = OnDirAdd.cell();
  hooks_->remove = OnRemove.cell();
  hooks_->any = OnAny.cell();
}

FileWatcher::~FileWatcher() {
  std::vector<std::pair<std::shared_ptr<Root>, std::thread>> threads;
  {
    MutexLock lock(threadsMu_);
    threads.swap(threads_);
  }
  for (auto& [root, thread] : threads) root->notifier->RequestStop();
  for (auto& [root, thread] : threads) {
    // Inside a callback the current thread can't be joined; it holds its own
    // shares and ends once the callback returns.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

std::shared_ptr<FileWatcher> Watcher() { return std::make_shared<FileWatcher>(); }

void FileWatcher::reapFinished() {
  std::vector<std::thread> done;
  {
    MutexLock lock(threadsMu_);
    auto keep = std::partition(threads_.begin(), threads_.end(), [](const auto& t) {
      return !t.first->finished.load(std::memory_order_acquire);
    });
    for (auto it = keep; it != threads_.end(); ++it) done.push_back(std::move(it->second));
    threads_.erase(keep, threads_.end());
  }
  for (std::thread& t : done) t.join();
}

Status FileWatcher::WatchDir(const std::string& root) {
  Result<std::string> abs = internal::MakeAbsolute(root);
  if (!abs) return Fail(abs.error());
  Result<std::unique_ptr<Notifier>> notifier = Notifier::Create();
  if (!notifier) return Fail(notifier.error());
  auto r = std::make_shared<Root>(*abs, std::move(*notifier));
  reapFinished();
  // The thread starts before the entry is listed, so that a failed start
  // leaves nothing behind; it touches no list and waits for events.
  hooks_->eventThreads.fetch_add(1, std::memory_order_relaxed);
  try {
    std::thread thread(runEvents, r, hooks_);
    MutexLock lock(threadsMu_);
    threads_.emplace_back(r, std::move(thread));
  } catch (const std::system_error& e) {
    hooks_->eventThreads.fetch_sub(1, std::memory_order_relaxed);
    return Fail(Error{e.code(), "start the event thread of " + *abs});
  }
  watcherList_.Set(*abs, r);
  Result<int> added = r->notifier->Add(*abs, /*followLink=*/true);
  if (!added) {
    if (added.error().code == std::error_code(ENOSPC, std::system_category())) {
      hooks_->refusedWatches.fetch_add(1, std::memory_order_relaxed);
    }
    return Fail(added.error());
  }
  watchDirSub(*r->notifier, *hooks_, *abs);
  return Ok();
}

Status FileWatcher::CloseWatcher(const std::string& root, CloseMode mode) {
  std::vector<std::shared_ptr<Root>> closed;
  if (root.empty() || root == "*") {
    std::vector<std::string> keys;
    watcherList_.ForEach([&](const std::string& key, const std::shared_ptr<Root>& r) {
      keys.push_back(key);
      r->close.store(true, std::memory_order_release);
      closed.push_back(r);
      return true;
    });
    watcherList_.Del(keys);
  } else {
    Result<std::string> abs = internal::MakeAbsolute(root);
    if (!abs) return Fail(abs.error());
    if (std::optional<std::shared_ptr<Root>> r = watcherList_.Get(*abs)) {
      (*r)->close.store(true, std::memory_order_release);
      closed.push_back(*r);
      watcherList_.Del(*abs);
    }
  }
  if (mode == CloseMode::kNow) {
    for (const auto& r : closed) r->notifier->RequestStop();
  }
  { std::lock_guard<std::mutex> lock(waitMu_); }  // see waitMu_
  waitCv_.notify_all();
  return Ok();
}

void FileWatcher::Wait() {
  std::unique_lock<std::mutex> lock(waitMu_);
  waitCv_.wait(lock, [this] { return watcherList_.Count() == 0; });
}

std::vector<std::string> FileWatcher::Roots() const {
  std::vector<std::string> keys;
  watcherList_.ForEach([&](const std::string& key, const std::shared_ptr<Root>&) {
    keys.push_back(key);
    return true;
  });
  std::sort(keys.begin(), keys.end());
  return keys;
}

WatcherStats FileWatcher::Stats() const {
  WatcherStats s;
  s.refusedWatches = hooks_->refusedWatches.load(std::memory_order_relaxed);
  s.queueOverflows = hooks_->queueOverflows.load(std::memory_order_relaxed);
  s.eventThreads = hooks_->eventThreads.load(std::memory_order_acquire);
  return s;
}

}  // namespace vs::fs
