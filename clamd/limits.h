// The size limits of a clamd engine. clamd answers "OK" for a file past them
// without having scanned all of it, so a caller must know them to tell a
// clean file from one the engine skipped.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vs::clamd {

inline constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

struct Limits {
  std::uint64_t maxFileSize = 100ull << 20;      // clamd's built-in defaults
  std::uint64_t maxScanSize = 400ull << 20;
  std::uint64_t streamMaxLength = 100ull << 20;
  // Whether the engine reports a file past a limit as a
  // "Heuristics.Limits.Exceeded..." finding instead of "OK".
  bool alertExceedsMax = false;
  // MaxScanTime: how long the engine spends on one file before it gives up
  // (and answers OK, or a limit finding with the alert on); 0 for none.
  std::chrono::milliseconds maxScanTime{120000};

  // Returns the largest file the engine scans whole: the smallest of the
  // three limits, the stream's only when streaming.
  std::uint64_t WholeFileLimit(bool stream) const;
  bool operator==(const Limits&) const = default;
};

// What we assume of an engine whose configuration we cannot read: the
// limits Debian's packaged clamd.conf ships, smaller than the defaults.
inline constexpr Limits kCautiousLimits = {.maxFileSize = 25ull << 20,
                                           .maxScanSize = 100ull << 20,
                                           .streamMaxLength = 25ull << 20};

// Returns the limits set in a clamd.conf text; a limit it does not set keeps
// clamd's default, and 0 means no limit. Fails on a limit whose value does
// not parse (a number with an optional K or M suffix), naming the line.
Result<Limits> ParseLimits(std::string_view config);

// Reads and parses the configuration file at `path`.
Result<Limits> ReadLimits(const std::string& path);

// Where clamd reads its signatures when its configuration says nothing.
inline constexpr char kDefaultDatabaseDir[] = "/var/lib/clamav";

// What the service needs to know of a system engine's configuration.
struct EngineConfig {
  Limits limits;
  std::string databaseDir = kDefaultDatabaseDir;  // DatabaseDirectory
};

// Reads the configuration file at `path`: its limits (as ParseLimits) and
// its DatabaseDirectory. Fails as ReadLimits.
Result<EngineConfig> ReadEngineConfig(const std::string& path);

// Returns whether `signature` is clamd's report of a limit it reached, not
// of a match.
bool IsLimitFinding(std::string_view signature);

}  // namespace vs::clamd
