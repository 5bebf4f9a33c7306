#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>

#include "fs/fs.h"
#include "fs/inotify_instance.h"
#include "fs/tree_walk.h"

namespace vs::fs {

using internal::AtOrInside;
using internal::Entry;
using internal::Event;
using internal::EventKind;
using internal::InotifyInstance;

// ---------------------------------------------------------------- shared state

namespace {

// What an event thread last loaded from one callback slot, reloaded only when
// the slot's version moves on: an event costs one atomic load per slot
// instead of a lock and a reference count.
// Thread safety: confined to one event thread.
template <class Fn>
class SlotCache {
 public:
  using Cell = typename CallbackSlot<Fn>::Cell;
  void Bind(std::shared_ptr<Cell> cell) { cell_ = std::move(cell); }
  // Returns the callback, or null for an empty slot; valid until the next Get.
  const std::function<Fn>* Get() {
    const std::uint64_t v = cell_->Version();
    if (v != version_) {
      fn_ = cell_->Load();
      version_ = v;
    }
    return fn_.get();
  }

 private:
  std::shared_ptr<Cell> cell_;
  std::uint64_t version_ = 0;
  std::shared_ptr<const std::function<Fn>> fn_;
};

using ChangeFn = void(const std::string&, const std::string&);
using DecideFn = bool(const std::string&, const std::string&);

// The event thread's view of the four slots.
struct Slots {
  SlotCache<ChangeFn> fileChange, any;
  SlotCache<DecideFn> dirAdd, remove;
};

}  // namespace

struct FileWatcher::Root {
  Root(std::string p, std::unique_ptr<InotifyInstance> n) : path(std::move(p)), inotify(std::move(n)) {}
  const std::string path;                        // absolute and cleaned
  const std::unique_ptr<InotifyInstance> inotify;  // thread-safe itself; closed by the event thread
  // Set by CloseWatcher, read by the event thread after each event; it only
  // ever goes from false to true and publishes nothing else.
  std::atomic<bool> close{false};
  // Set by the event thread as its last step (release), so a reaper that
  // reads it (acquire) knows join() won't wait for callbacks.
  std::atomic<bool> finished{false};

  // WatchDir's thread and the event thread both (re)attach the root and
  // record refused folders. Never held while a callback runs.
  Mutex mu;
  bool attached VS_GUARDED_BY(mu) = false;  // the root folder has its watch
  std::set<std::string> unwatched VS_GUARDED_BY(mu);  // folders the watch limit refused
  bool timerArmed VS_GUARDED_BY(mu) = false;
  std::int64_t lastPassNanos VS_GUARDED_BY(mu) = 0;  // wall time the last rescan began
  // The event thread's cached callbacks (see SlotCache); only walks that
  // report files use them, and those run on the event thread alone.
  Slots slots;
};

struct FileWatcher::Hooks {
  template <class Fn>
  using CellPtr = std::shared_ptr<typename CallbackSlot<Fn>::Cell>;
  using ChangeFn = void(const std::string&, const std::string&);
  using DecideFn = bool(const std::string&, const std::string&);

  std::chrono::nanoseconds rescanInterval{};
  CellPtr<ChangeFn> fileChange, any;
  CellPtr<DecideFn> dirAdd, remove;
  CellPtr<void(std::size_t)> watchLimit;
  // Counters for Stats(); no other data hangs on them.
  std::atomic<std::uint64_t> refusedWatches{0};
  std::atomic<std::uint64_t> queueOverflows{0};
  std::atomic<std::uint64_t> unwatchedFolders{0};
  std::atomic<std::uint64_t> unwatchedRescans{0};
  std::atomic<std::uint64_t> rootsAttached{0};
  std::atomic<std::size_t> eventThreads{0};
  std::atomic<std::uint64_t> watchLimitTold{0};  // the count OnWatchLimit was last given
};

using Hooks = FileWatcher::Hooks;
using Root = FileWatcher::Root;

namespace {

// Rescans report files changed up to this long before the moment they cover
// from: ctime lags the precise clock by a tick, and FAT stamps in 2-second
// steps.
constexpr std::int64_t kCtimeMarginNanos = 2'000'000'000;

const std::string kCreateOp = "CREATE";
const std::string kWriteOp = "WRITE";

std::int64_t wallNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);  // compared with ctimes, which use this clock
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

std::int64_t monotonicNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

bool isFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool refused(const Error& e) { return e.code == std::error_code(ENOSPC, std::system_category()); }

void armTimer(Root& r, const Hooks& h) VS_REQUIRES(r.mu) {
  if (r.timerArmed || r.unwatched.empty()) return;
  r.timerArmed = true;
  r.inotify->SetTimer(monotonicNanos() + h.rescanInterval.count());
}

// Records a folder whose watch the limit refused; the timer's rescans cover it.
void recordUnwatched(Root& r, Hooks& h, const std::string& path) {
  h.refusedWatches.fetch_add(1, std::memory_order_relaxed);
  MutexLock lock(r.mu);
  if (r.unwatched.insert(path).second) h.unwatchedFolders.fetch_add(1, std::memory_order_relaxed);
  armTimer(r, h);
}

// Tells OnWatchLimit after a walk that left more folders out than it was
// last told of: the first count is rarely the final one (later roots and
// new folders meet the same limit).
void sayWatchLimit(Hooks& h) {
  const std::uint64_t n = h.unwatchedFolders.load(std::memory_order_relaxed);
  std::uint64_t told = h.watchLimitTold.load();
  do {
    if (n <= told) return;
  } while (!h.watchLimitTold.compare_exchange_weak(told, n));
  if (auto cb = h.watchLimit->Load()) (*cb)(static_cast<std::size_t>(n));
}

// Returns false when the limit refused the watch (the folder is recorded).
bool addFolder(Root& r, Hooks& h, const std::string& path, bool followLink) {
  Result<int> added = r.inotify->Add(path, followLink);
  if (!added && refused(added.error())) {
    recordUnwatched(r, h, path);
    return false;
  }
  return true;
}

enum class Report { kNone, kAll, kChangedSince };

// Adds every folder below a folder, depth first, each before its own
// sub-folders, and reports the files it passes when asked to. Failures (an
// unreadable folder, a refused watch) are passed over; the walk goes on.
class Walker {
 public:
  Walker(Root& r, Hooks& h, Report report, std::int64_t sinceNanos = 0)
      : r_(r), h_(h), report_(report), since_(sinceNanos) {}

  void Walk(const std::string& dir, bool followLink) {
    Result<std::vector<Entry>> entries = internal::ListFolder(dir, followLink);
    if (!entries) return;
    for (const Entry& e : *entries) {
      if (r_.inotify->StopRequested()) return;
      const std::string path = internal::ChildPath(dir, e.name);
      if (e.folder) {
        addFolder(r_, h_, path, /*followLink=*/false);
        Walk(path, /*followLink=*/false);
      } else if (report_ != Report::kNone) {
        ReportFile(path, e);
      }
    }
  }

  void ReportFile(const std::string& path, const Entry& e) {
    if (e.link || report_ == Report::kChangedSince) {
      struct stat st;
      // A dangling link has nothing to scan; a link to a folder is not followed.
      if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return;
      if (report_ == Report::kChangedSince && internal::CtimeNanos(st) < since_) return;
    }
    const std::string& op = report_ == Report::kAll ? kCreateOp : kWriteOp;
    if (auto cb = r_.slots.fileChange.Get()) (*cb)(path, op);
    if (r_.inotify->StopRequested()) return;
    if (auto cb = r_.slots.any.Get()) (*cb)(path, op);
  }

 private:
  Root& r_;
  Hooks& h_;
  const Report report_;
  const std::int64_t since_;
};

// Puts the root folder under watch if it exists now (walking it like a folder
// moved in when `report` says so), else anchors the nearest existing folder
// above it, so that its creation is seen. Returns the error of the root's add.
Status attach(Root& r, Hooks& h, Report report) {
  InotifyInstance& n = *r.inotify;
  Status result = Ok();
  for (int tries = 0; tries < 64; ++tries) {  // bounded: folders may come and go meanwhile
    Result<int> added = n.Add(r.path, /*followLink=*/true);
    if (added) {
      n.ClearAnchor();
      {
        MutexLock lock(r.mu);
        if (r.attached) return Ok();  // another thread attached and walks it
        r.attached = true;
      }
      h.rootsAttached.fetch_add(1, std::memory_order_relaxed);
      Walker(r, h, report).Walk(r.path, /*followLink=*/true);
      sayWatchLimit(h);
      return Ok();
    }
    result = Fail(added.error());
    const std::error_code code = added.error().code;
    if (refused(added.error())) {
      recordUnwatched(r, h, r.path);
      return result;
    }
    if (code != std::error_code(ENOENT, std::system_category()) &&
        code != std::error_code(ENOTDIR, std::system_category())) {
      return result;  // unreadable and the like: wait for nothing
    }
    // The nearest folder above the root that exists now.
    std::string anchor = r.path;
    do {
      const std::size_t slash = anchor.rfind('/');
      anchor = slash == 0 ? "/" : anchor.substr(0, slash);
    } while (anchor != "/" && !isFolder(anchor));
    if (!n.SetAnchor(anchor)) continue;  // it went away meanwhile
    // The next step down may have appeared before the anchor's watch.
    const std::size_t next = r.path.find('/', anchor.size() + 1);
    if (!isFolder(next == std::string::npos ? r.path : r.path.substr(0, next))) return result;
  }
  return result;
}

void detach(Root& r) {
  MutexLock lock(r.mu);
  r.attached = false;
}

// The rescan of the folders the watch limit left out: files whose ctime
// changed since the previous pass (and a margin) are reported as "WRITE";
// folders found inside are added, or recorded when refused as well. A folder
// that now gets its watch, or is gone, leaves the list.
void rescanUnwatched(Root& r, Hooks& h) {
  std::vector<std::string> todo;
  std::int64_t since = 0;
  {
    MutexLock lock(r.mu);
    r.timerArmed = false;
    todo.assign(r.unwatched.begin(), r.unwatched.end());
    since = r.lastPassNanos - kCtimeMarginNanos;
    r.lastPassNanos = wallNanos();
  }
  h.unwatchedRescans.fetch_add(1, std::memory_order_relaxed);
  Walker reporter(r, h, Report::kChangedSince, since);
  for (std::size_t i = 0; i < todo.size() && !r.inotify->StopRequested(); ++i) {
    const std::string dir = todo[i];
    Result<int> added = r.inotify->Add(dir, /*followLink=*/dir == r.path);
    if (added || !refused(added.error())) {
      MutexLock lock(r.mu);
      if (r.unwatched.erase(dir) != 0) h.unwatchedFolders.fetch_sub(1, std::memory_order_relaxed);
    }
    Result<std::vector<Entry>> entries = internal::ListFolder(dir, /*followLink=*/dir == r.path);
    if (!entries) continue;
    for (const Entry& e : *entries) {
      const std::string path = internal::ChildPath(dir, e.name);
      if (!e.folder) {
        reporter.ReportFile(path, e);
        continue;
      }
      bool known = r.inotify->IsWatched(path);
      if (!known) {
        MutexLock lock(r.mu);
        known = r.unwatched.count(path) != 0;
      }
      if (known) continue;
      // A folder that appeared here since: watch it (and what lies below)
      // as far as the limit allows, and report what changed in it all.
      addFolder(r, h, path, /*followLink=*/false);
      reporter.Walk(path, /*followLink=*/false);
    }
  }
  // Folders found here that the limit refused as well count like a walk's.
  sayWatchLimit(h);
  MutexLock lock(r.mu);
  armTimer(r, h);
}

// Returns OpText(mask), made once for each of the 32 sets of change kinds.
const std::string& cachedOpText(std::uint32_t mask) {
  static constexpr std::uint32_t kKinds[] = {IN_CREATE | IN_MOVED_TO, IN_DELETE | IN_DELETE_SELF, IN_MODIFY,
                                             IN_MOVED_FROM | IN_MOVE_SELF, IN_ATTRIB};
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out;
    for (std::uint32_t set = 0; set < 32; ++set) {
      std::uint32_t bits = 0;
      for (int k = 0; k < 5; ++k) {
        if ((set & (1u << k)) != 0) bits |= kKinds[k];
      }
      out.push_back(OpText(bits));
    }
    return out;
  }();
  std::uint32_t set = 0;
  for (int k = 0; k < 5; ++k) {
    if ((mask & kKinds[k]) != 0) set |= 1u << k;
  }
  return texts[set];
}

void dispatch(Root& r, Hooks& h, const Event& ev) {
  InotifyInstance& n = *r.inotify;
  Slots& s = r.slots;
  const std::string& op = cachedOpText(ev.mask);
  // A write through the entry's own name, seen in this event or in one
  // queued after it, leaves only a file (or FIFO) that is still there, so no
  // system call is needed to tell: were it gone by now, its removal event is
  // still to come, which undoes the report.
  if (ev.written) {
    if (auto cb = s.fileChange.Get()) (*cb)(ev.path, op);
    if (n.StopRequested()) return;
    if (auto cb = s.any.Get()) (*cb)(ev.path, op);
    return;
  }
  const bool isRoot = ev.path == r.path;
  struct stat st;
  // A link below the root is never a folder of the tree: adding it would
  // watch whatever folder it points to, outside the tree. The root itself
  // may be a link. One lstat answers for everything that is not a link.
  const int looked = isRoot ? ::stat(ev.path.c_str(), &st) : ::lstat(ev.path.c_str(), &st);
  const bool link = looked == 0 && S_ISLNK(st.st_mode);
  if (looked != 0 || (link && ::stat(ev.path.c_str(), &st) != 0)) {
    auto cb = s.remove.Get();
    // Fails for a file (never watched) and is ignored, as is any failure here.
    if (!cb || (*cb)(ev.path, op)) (void)n.Remove(ev.path);
  } else if (S_ISDIR(st.st_mode)) {
    if (!link) {
      auto cb = s.dirAdd.Get();
      if (!cb || (*cb)(ev.path, op)) {
        addFolder(r, h, ev.path, /*followLink=*/isRoot);
        // A folder that just appeared may already hold files and folders
        // that no watch saw arrive. The walk refuses a path that is a link.
        if ((ev.mask & (IN_CREATE | IN_MOVED_TO)) != 0 && !n.StopRequested()) {
          Walker(r, h, Report::kAll).Walk(ev.path, /*followLink=*/false);
          sayWatchLimit(h);
        }
      }
    }
  } else if (auto cb = s.fileChange.Get()) {
    (*cb)(ev.path, op);
  }
  if (n.StopRequested()) return;
  if (auto cb = s.any.Get()) (*cb)(ev.path, op);
  if (isRoot && (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0 && !n.StopRequested()) {
    // The root folder went away: watch for the next folder under its path,
    // which may already be there.
    detach(r);
    (void)attach(r, h, Report::kAll);
  }
}

void rescanOverflow(Root& r, Hooks& h, std::int64_t quietSinceNanos) {
  h.queueOverflows.fetch_add(1, std::memory_order_relaxed);
  addFolder(r, h, r.path, /*followLink=*/true);
  Walker(r, h, Report::kChangedSince, quietSinceNanos - kCtimeMarginNanos).Walk(r.path, true);
}

// The event thread of one root. It owns shares of the root and the hooks, so
// it never touches the FileWatcher, which may be gone before it ends.
// The thread keeps its own copies of both shares (std::thread stores them).
void runEvents(const std::shared_ptr<Root>& root, const std::shared_ptr<Hooks>& hooks) {
  InotifyInstance& n = *root->inotify;
  root->slots.fileChange.Bind(hooks->fileChange);
  root->slots.any.Bind(hooks->any);
  root->slots.dirAdd.Bind(hooks->dirAdd);
  root->slots.remove.Bind(hooks->remove);
  // The close flag is tested after each event, that is before each wait
  // but the first: a close takes effect after the root's next event, also
  // when it comes before this thread got going.
  for (;;) {
    std::optional<Event> ev = n.Next();
    if (!ev) break;
    switch (ev->kind) {
      case EventKind::kChange:
        dispatch(*root, *hooks, *ev);
        break;
      case EventKind::kAnchor:
        // Only a step towards the root (or the anchor leaving) matters.
        if (AtOrInside(root->path, ev->path)) (void)attach(*root, *hooks, Report::kAll);
        continue;  // no callback saw it: not an event of the tree
      case EventKind::kOverflow:
        rescanOverflow(*root, *hooks, ev->quietSinceNanos);
        break;
      case EventKind::kTimer:
        rescanUnwatched(*root, *hooks);
        continue;
    }
    if (root->close.load(std::memory_order_acquire)) break;
  }
  n.Close();
  hooks->eventThreads.fetch_sub(1, std::memory_order_release);
  root->finished.store(true, std::memory_order_release);
}

}  // namespace

// ---------------------------------------------------------------- FileWatcher

FileWatcher::FileWatcher(WatcherOptions options) : hooks_(std::make_shared<Hooks>()) {
  hooks_->rescanInterval = options.unwatchedRescanInterval;
  hooks_->fileChange = OnFileChange.cell();
  hooks_->dirAdd = OnDirAdd.cell();
  hooks_->remove = OnRemove.cell();
  hooks_->any = OnAny.cell();
  hooks_->watchLimit = OnWatchLimit.cell();
}

FileWatcher::~FileWatcher() {
  std::vector<std::pair<std::shared_ptr<Root>, std::thread>> threads;
  {
    MutexLock lock(threadsMu_);
    threads.swap(threads_);
  }
  for (auto& [root, thread] : threads) root->inotify->RequestStop();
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

std::shared_ptr<FileWatcher> Watcher(WatcherOptions options) {
  return std::make_shared<FileWatcher>(options);
}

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
  Result<std::unique_ptr<InotifyInstance>> inotify = InotifyInstance::Create();
  if (!inotify) return Fail(inotify.error());
  auto r = std::make_shared<Root>(*abs, std::move(*inotify));
  {
    MutexLock lock(r->mu);
    r->lastPassNanos = wallNanos();
  }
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
  {
    MutexLock lock(listMu_);
    watcherList_.Set(*abs, r);
  }
  // The folders already there are walked without reports; a root that
  // appears later is walked like a folder moved in.
  return attach(*r, *hooks_, Report::kNone);
}

Status FileWatcher::CloseWatcher(const std::string& root, CloseMode mode) {
  std::vector<std::shared_ptr<Root>> closed;
  std::string abs;
  if (!root.empty() && root != "*") {
    Result<std::string> made = internal::MakeAbsolute(root);
    if (!made) return Fail(made.error());
    abs = std::move(*made);
  }
  {
    MutexLock lock(listMu_);
    if (abs.empty()) {
      std::vector<std::string> keys;
      watcherList_.ForEach([&](const std::string& key, const std::shared_ptr<Root>& r) {
        keys.push_back(key);
        r->close.store(true, std::memory_order_release);
        closed.push_back(r);
        return true;
      });
      watcherList_.Del(keys);
    } else if (std::optional<std::shared_ptr<Root>> r = watcherList_.Get(abs)) {
      (*r)->close.store(true, std::memory_order_release);
      closed.push_back(*r);
      watcherList_.Del(abs);
    }
  }
  if (mode == CloseMode::kNow) {
    for (const auto& r : closed) r->inotify->RequestStop();
  }
  listEmptied_.notify_all();
  return Ok();
}

bool FileWatcher::listEmpty() const { return watcherList_.Count() == 0; }

void FileWatcher::Wait() {
  MutexLock lock(listMu_);
  listEmptied_.wait(listMu_, [this]() VS_REQUIRES(listMu_) { return listEmpty(); });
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
  s.unwatchedFolders = hooks_->unwatchedFolders.load(std::memory_order_relaxed);
  s.unwatchedRescans = hooks_->unwatchedRescans.load(std::memory_order_relaxed);
  s.rootsAttached = hooks_->rootsAttached.load(std::memory_order_relaxed);
  s.eventThreads = hooks_->eventThreads.load(std::memory_order_acquire);
  return s;
}

}  // namespace vs::fs
