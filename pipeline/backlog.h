// The backlog notice. When more than kBacklogFiles files wait to be scanned
// (a tree copied in, photos imported), the user is told once: one dated line
// and one notice ("Scanning 412 New Files") with the folder that holds most
// of them and about how long they will take. Nothing more is said until the
// backlog has drained, and nothing at all when it has.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vs::pipeline {

// More files than this waiting make a backlog.
inline constexpr std::size_t kBacklogFiles = 100;
// A backlog is told once this many of its files were scanned, so that the
// estimate rests on the pace of the engine now judging them (the first file
// may have waited for a resident engine to load), or kBacklogPatience after
// it began if scanning is that slow.
inline constexpr std::uint64_t kBacklogSample = 3;
inline constexpr std::chrono::seconds kBacklogPatience{15};

// What is told about a backlog.
struct Backlog {
  std::size_t files = 0;
  std::string folder = {};                   // holds most of them; empty when unknown
  std::optional<std::chrono::seconds> left = {};  // the time they will take; nullopt: unknown
};

// Returns the notice's title, "Scanning 412 New Files".
std::string BacklogTitle(std::size_t files);
// Returns the notice's body, e.g. "Most of them are in /home/u/Documents/tree;
// about 2 minutes left."
std::string BacklogBody(const Backlog& backlog);
// Returns the dated line's text, e.g. "412 files are waiting to be scanned,
// most of them in /home/u/Documents/tree; about 2 minutes left", with the
// folder escaped as in the reports.
std::string BacklogLine(const Backlog& backlog);
// Returns "less than a minute", "about 7 minutes" or "about 3 hours".
std::string AboutTime(std::chrono::seconds left);

// Returns the folder that holds the most of `files` (absolute paths) when
// each file counts for its own folder and every folder above it up to the
// watched root in `roots` that holds it; of folders that hold as many, the
// deepest. So 400 files spread over the sub-folders of ~/Documents/tree give
// ~/Documents/tree. Empty for no files.
std::string BusiestFolder(const std::vector<std::string>& files, const std::vector<std::string>& roots);

// Decides, from readings of the waiting count, when a backlog is told.
// Thread safety: confined to the thread that takes the readings.
class BacklogWatch {
 public:
  // Takes one reading: `waiting` files wait, `scanned` files were scanned so
  // far (a running count), at steady time `nowNanos`. Returns true exactly
  // once per backlog: when it is time to tell it.
  bool Observe(std::size_t waiting, std::uint64_t scanned, std::int64_t nowNanos);

 private:
  enum class State { kCalm, kGathering, kTold };
  State state_ = State::kCalm;
  std::uint64_t scannedAtStart_ = 0;
  std::int64_t startNanos_ = 0;
};

}  // namespace vs::pipeline
