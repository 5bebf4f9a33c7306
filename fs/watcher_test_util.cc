/*
 * Supplies watcher tests with scratch folders and a log of callbacks that can be read while event
 * threads write to it. A test changes files through TempDir, the watcher's callbacks append to the
 * Recorder under its mutex, and the test waits for a call or counts calls. Before checking that
 * something was not reported, it calls Drain, which makes a marker file and waits for its event.
 * Attach must come before the events of interest, and the Recorder must outlive the callbacks,
 * which hold its address.
 */
#include "fs/watcher_test_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "base/write_all.h"

namespace vs::fs::testing {
namespace {

// Empties the folder open at `dir`, then closes it.
void emptyFolder(UniqueFd dir) {
  DIR* d = ::fdopendir(dir.get());
  // On failure the UniqueFd still owns the descriptor and closes it.
  if (d == nullptr) return;
  const int dirFd = dir.Release();  // closedir closes it from now on
  // The names are collected first, since removing entries while readdir is under way can affect
  // what it returns.
  std::vector<std::pair<std::string, bool>> entries;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // A link to a folder has type DT_LNK, so it is unlinked below and its target is left alone.
    entries.emplace_back(name, e->d_type == DT_DIR);
  }
  for (const auto& [name, folder] : entries) {
    if (!folder) {
      ::unlinkat(dirFd, name.c_str(), 0);
      continue;
    }
    // A folder whose mode stays as it was may still be readable: go on.
    [[maybe_unused]] const int modeSet = ::fchmodat(dirFd, name.c_str(), 0700, 0);
    UniqueFd sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Each level keeps its own descriptor open during the recursion, and the subfolder must be
    // empty before AT_REMOVEDIR can succeed.
    if (sub.valid()) emptyFolder(std::move(sub));
    ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR);
  }
  ::closedir(d);
}

// $TMPDIR when set, else /tmp.
std::string scratchParent() {
  const char* base = std::getenv("TMPDIR");
  return base != nullptr && *base != '\0' ? base : "/tmp";
}

}  // namespace

TempDir::TempDir() : dir_("fs_test", scratchParent()), path_(dir_.str()) {}

TempDir::~TempDir() {
  if (!path_.empty()) RemoveTree(path_);  // before dir_'s own removal, which then finds nothing
}

// Makes missing parents too, and accepts a folder that already exists. An error marks the test as
// failed but does not stop it; the path is returned regardless.
std::string TempDir::Mkdir(const std::string& rel) const {
  std::error_code ec;
  std::filesystem::create_directories(Path(rel), ec);
  if (ec) ADD_FAILURE() << "mkdir " << rel << ": " << ec.message();
  return Path(rel);
}

std::string TempDir::Write(const std::string& rel, const std::string& content) const {
  std::string p = Path(rel);
  // The parent folder must exist. An existing file is cut to zero length first, so a second Write
  // replaces its content.
  const UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) {
    ADD_FAILURE() << "create " << p;
    return p;
  }
  if (Status written = WriteAll(fd.get(), content, p); !written) ADD_FAILURE() << written.error().message();
  return p;
}

void RemoveTree(const std::string& path) {
  // A plain file or a link fails to open with these flags and is unlinked instead, so a link's
  // target is never emptied.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    ::unlink(path.c_str());
    return;
  }
  emptyFolder(std::move(fd));
  ::rmdir(path.c_str());
}

Harness::Harness(const WatcherOptions& options, bool attach) : w(Watcher(options)) {
  if (attach) rec.Attach(*w);
}

// The callbacks keep `this` but copy the two answers, so those stay fixed until the next Attach.
void Recorder::Attach(FileWatcher& w, bool dirAddAnswer, bool removeAnswer) {
  w.OnFileChange = [this](const std::string& p, const std::string& op) { Record("file", p, op); };
  w.OnDirAdd = [this, dirAddAnswer](const std::string& p, const std::string& op) {
    Record("dir", p, op);
    return dirAddAnswer;
  };
  w.OnRemove = [this, removeAnswer](const std::string& p, const std::string& op) {
    Record("remove", p, op);
    return removeAnswer;
  };
  w.OnAny = [this](const std::string& p, const std::string& op) { Record("any", p, op); };
}

void Recorder::Record(const std::string& slot, const std::string& path, const std::string& op) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back({slot, path, op});
  }
  // Notified after the lock is released, so that a woken waiter can take the mutex at once.
  cv_.notify_all();
}

std::vector<Call> Recorder::Calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

bool Recorder::Has(const std::string& slot, const std::string& path, const std::string& op) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const Call& c : calls_) {
    if (c.slot == slot && c.path == path && (op.empty() || c.op == op)) return true;
  }
  return false;
}

std::size_t Recorder::Count(const std::string& slot, const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::size_t n = 0;
  for (const Call& c : calls_) n += c.slot == slot && c.path == path;
  return n;
}

std::size_t Recorder::CountUnder(const std::string& slot, const std::string& prefix) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::size_t n = 0;
  // A plain text comparison: "/t/a" also matches "/t/ab", so end the prefix with '/' to count just
  // what lies below a folder.
  for (const Call& c : calls_) n += c.slot == slot && c.path.compare(0, prefix.size(), prefix) == 0;
  return n;
}

bool Recorder::WaitFor(const std::function<bool(const std::vector<Call>&)>& pred,
                       std::chrono::seconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate is tested before the first sleep, so calls already recorded count. It runs with
  // `mu_` held and must use the list it is given: calling a Recorder method from it would lock the
  // mutex twice.
  return cv_.wait_for(lock, timeout, [&] { return pred(calls_); });
}

bool Recorder::WaitForCall(const std::string& slot, const std::string& path, const std::string& op) const {
  return WaitFor([&](const std::vector<Call>& calls) {
    for (const Call& c : calls) {
      if (c.slot == slot && c.path == path && (op.empty() || c.op == op)) return true;
    }
    return false;
  });
}

bool Recorder::Drain(const std::string& dir) {
  int n;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Numbered so that each marker is a new file: the second call makes ".sentinel-2" and can't be
    // satisfied by the first one's event.
    n = ++sentinels_;
  }
  const std::string p = dir + "/.sentinel-" + std::to_string(n);
  if (!UniqueFd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)).valid()) return false;
  // inotify queues events in order and "any" is the last call for an event, so earlier events in
  // the same queue are recorded by now. `dir` must be under watch with OnAny attached, or this
  // runs into the timeout.
  return WaitForCall("any", p);
}

}  // namespace vs::fs::testing
