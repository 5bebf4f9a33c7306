// Helpers for the watcher tests: a scratch folder that is always removed, a
// recorder of callback calls that tests block on (no sleeps), and the two
// together with a watcher, which is where almost every test starts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/temp_dir.h"
#include "base/wait_until.h"
#include "fs/fs.h"

namespace vs::fs::testing {

// Generous: the tests also run under ThreadSanitizer on a busy machine.
inline constexpr std::chrono::seconds kTimeout{30};

// A fresh folder (vs::TempDir in $TMPDIR, else /tmp: mode 0755, so a test
// thread with another file-system uid can enter it), removed with everything
// inside at the end by RemoveTree, which also takes what the tests make too
// deep or without permissions for std::filesystem::remove_all.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Returns path() + "/" + rel.
  std::string Path(const std::string& rel) const { return path_ + "/" + rel; }
  // Makes the folder `rel` and its parents; returns its absolute path.
  std::string Mkdir(const std::string& rel) const;
  // Creates (or truncates) the file `rel` with `content`; an empty content
  // makes it without a write, so only IN_CREATE is queued.
  std::string Write(const std::string& rel, const std::string& content = "") const;

 private:
  ::vs::TempDir dir_;
  std::string path_;  // dir_'s path
};

// Removes `path` and everything below it, also trees deeper than PATH_MAX
// and folders without permissions (it works relative to open folders).
void RemoveTree(const std::string& path);

// Polls until the condition holds or `timeout` passes; for state that has no
// notification of its own (thread counts).
inline bool WaitUntil(const std::function<bool()>& pred, std::chrono::seconds timeout = kTimeout) {
  return vs::WaitUntil(pred, timeout);
}

struct Call {
  std::string slot;  // "file", "dir", "remove" or "any"
  std::string path;
  std::string op;
};

// Records every callback call of the watchers it is attached to.
// Thread safety: safe.
class Recorder {
 public:
  // Sets the four slots of `w`; OnDirAdd and OnRemove answer as given.
  void Attach(FileWatcher& w, bool dirAddAnswer = true, bool removeAnswer = true);
  void Record(const std::string& slot, const std::string& path, const std::string& op);

  std::vector<Call> Calls() const;
  // Returns whether a call of `slot` for `path` (with `op`, unless empty) was made.
  bool Has(const std::string& slot, const std::string& path, const std::string& op = "") const;
  // Returns the number of calls of `slot` for `path`.
  std::size_t Count(const std::string& slot, const std::string& path) const;
  // Returns the number of calls of `slot` whose path begins with `prefix`.
  std::size_t CountUnder(const std::string& slot, const std::string& prefix) const;

  // Blocks until `pred(calls)` holds or `timeout` passes; returns pred's value.
  bool WaitFor(const std::function<bool(const std::vector<Call>&)>& pred,
               std::chrono::seconds timeout = kTimeout) const;
  bool WaitForCall(const std::string& slot, const std::string& path, const std::string& op = "") const;
  // Creates a fresh file in the watched folder `dir` and waits for its OnAny
  // call: every event of that root queued before it has been dispatched.
  bool Drain(const std::string& dir);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Call> calls_;  // guarded by mu_
  int sentinels_ = 0;        // guarded by mu_
};

// A scratch folder, a recorder and a fresh watcher, the recorder attached to
// it unless `attach` is false. Declared in this order so that the watcher
// (and its threads) goes first, then the recorder its callbacks use, then
// the folder. A fixture derives from it; a test that needs a fresh set per
// case makes one and binds its parts: `auto& [tmp, rec, w] = harness;`.
struct Harness {
  explicit Harness(const WatcherOptions& options = {}, bool attach = true);

  TempDir tmp;
  Recorder rec;
  std::shared_ptr<FileWatcher> w;
};

}  // namespace vs::fs::testing
