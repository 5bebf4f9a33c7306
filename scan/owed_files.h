// The files still owed a verdict: their scans failed past the quick
// retries, or a stop cut them short. Kept in the state folder beside the
// quiet mark, so that a restart scans them again however long ago they
// changed. When every scan fails for one cause that is no file's (no
// signature database), one mark "every file changed since T" stands for all
// of them instead of a line a file.
//
// The file is a log, one line per change, so that each costs a few bytes:
//   PATH    owed (EscapeForReport; a path starts with "/", as in the lists of
//           earlier versions, which read as they are)
//   -PATH   no longer owed
//   @NANOS  owed: every file changed since NANOS (wall clock)
//   @       that mark is gone
// Now and then, when most of its lines are out of date, it is written again
// whole (WriteStateFile: a crash leaves the old file or the new). Appended
// lines reach the disk at most once a second: the quiet mark does not move
// while files are owed, so a crash that loses the last of them loses nothing
// that the next start does not catch up anyway.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "base/result.h"
#include "base/unique_fd.h"

namespace vs::scan {

inline constexpr char kOwedFileName[] = "owed";

// What is owed.
struct OwedState {
  std::set<std::string> paths = {};
  std::optional<std::int64_t> since = {};  // every file changed since (wall-clock ns)
  bool operator==(const OwedState&) const = default;
};

// Returns what the list in `stateDir` holds; nothing owed when there is none.
// A last line cut short (a crash while it was written) is left out.
Result<OwedState> LoadOwed(const std::string& stateDir);

// The list of one service, kept in memory and in its state folder.
// Thread safety: confined (the scan worker's thread).
class OwedList {
 public:
  // Loads the list in `stateDir` (empty: kept in memory only). One that
  // cannot be read starts empty; loadError() says why.
  explicit OwedList(std::string stateDir);

  const OwedState& state() const { return state_; }
  const std::optional<Error>& loadError() const { return loadError_; }

  // Each changes the list in memory at once, and on disk with one line (or
  // with the whole list, when it is time to write it again); a failure to
  // store is returned, and the next change writes the whole list. Add and Remove of a
  // path already in that state, and a later mark than the one held, write
  // nothing.
  Status Add(const std::string& path);
  Status Remove(const std::string& path);
  Status MarkSince(std::int64_t wallNanos);
  Status ClearSince();

  // Returns how many bytes were written to the state folder so far.
  std::uint64_t bytesWritten() const { return written_; }

 private:
  Status append(const std::string& line);
  Status rewrite();

  const std::string stateDir_;
  OwedState state_;
  std::optional<Error> loadError_;
  std::size_t lines_ = 0;  // lines in the file now
  UniqueFd log_;           // open for appends; reopened after a rewrite
  std::optional<std::chrono::steady_clock::time_point> lastSync_;
  bool behind_ = false;  // a change failed to reach the file: the next one writes it whole
  std::uint64_t written_ = 0;
};

}  // namespace vs::scan
