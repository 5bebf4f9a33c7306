// The quiet mark: the moment up to which every change in the watched folders
// has been scanned, kept in the user's state folder so that a restart can
// hand whatever changed since (while the service was down, or while a stop
// cut it short) to the settle stage. Stored as decimal wall-clock
// nanoseconds in $XDG_STATE_HOME/virusscan/quiet-since (by default
// ~/.local/state/virusscan/quiet-since).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "base/clock.h"  // IWYU pragma: export (WallNanos, kQuietMarginNanos)
#include "base/result.h"
#include "base/thread_annotations.h"

namespace vs::pipeline {

// Returns the stored mark, or nullopt when there is none (first start).
// Fails when a mark is there but cannot be read or holds no time (a crash
// while it was written, a damaged disk): the caller must then catch up from
// the oldest safe point, never skip the catch-up.
Result<std::optional<std::int64_t>> LoadQuietMark(const std::string& stateDir);

// Stores `wallNanos` (making the folder, mode 0700, when needed), replacing
// the old mark durably (WriteStateFile).
Status StoreQuietMark(const std::string& stateDir, std::int64_t wallNanos);

// The files that still waited for a verdict when the service last stopped in
// order, kept beside the mark: the mark stored at that stop covers every
// other change before it, so the next start scans these however long ago
// they changed. The list goes once the keeper moves the mark again, which it
// does only when everything since the start has been scanned.
inline constexpr char kPendingFileName[] = "pending";

// Stores the mark of an orderly stop, `wallNanos` (read before the watcher
// stopped taking events), with `pending`, the files not judged by then. The
// list is stored first, so a crash between the two leaves the old mark,
// which covers more, never the new mark without the list.
Status StoreStopMark(const std::string& stateDir, std::int64_t wallNanos, const std::set<std::string>& pending);

// Returns the paths stored in `dir`/`name`, one a line as EscapeForReport
// prints them; none when the file is not there.
Result<std::set<std::string>> LoadPathList(const std::string& dir, const std::string& name);

// Replaces `dir`/`name` with `paths`, one a line (WriteStateFile).
Status StorePathList(const std::string& dir, const std::string& name, const std::set<std::string>& paths);

// Moves the mark forward while the service runs. Every `interval` it takes a
// reading: the time, whether the pipeline is quiet, and an activity count
// that grows with every change seen and every path taken for a scan. Two
// quiet readings in a row with the same count mean nothing happened between
// them, so everything changed before the first one is done: that time is
// stored, unless nothing has happened since the last store.
// Thread safety: confined to its owner; the callbacks run on its thread.
class QuietKeeper {
 public:
  struct Hooks {
    std::function<bool()> quiet;
    std::function<std::uint64_t()> activity;
    std::function<void(std::int64_t wallNanos)> store;
  };
  // `storedActivity` is the count at which the current mark was last right.
  QuietKeeper(Hooks hooks, std::chrono::milliseconds interval, std::optional<std::uint64_t> storedActivity);
  ~QuietKeeper();  // stops the thread
  QuietKeeper(const QuietKeeper&) = delete;
  QuietKeeper& operator=(const QuietKeeper&) = delete;

 private:
  void run();

  const Hooks hooks_;
  const std::chrono::milliseconds interval_;
  std::optional<std::uint64_t> storedActivity_;  // the keeper's thread only
  Mutex mu_;
  std::condition_variable_any stopCv_;
  bool stop_ VS_GUARDED_BY(mu_) = false;
  std::thread thread_;  // last: starts after the state it uses
};

}  // namespace vs::pipeline
