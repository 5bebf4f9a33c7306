// Whether ClamAV has signatures to scan with, and how old they are: without a
// database every scan fails, and an old one misses what is new.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "clamd/version.h"

namespace vs::engine {

// Where clamscan reads its signatures (compiled into Debian's ClamAV).
inline constexpr char kClamDatabaseDir[] = "/var/lib/clamav";

// A database older than this many days gets a note at start.
inline constexpr int kDatabaseMaxAgeDays = 7;

// Returns the modification time of the newest signature database file
// (.cvd, .cld, .ndb, .hdb, .ldb, .yar and the other kinds ClamAV loads) in
// `dir`, or nothing when it holds none or cannot be read.
std::optional<std::time_t> NewestDatabaseTime(const std::string& dir);

// Returns a fingerprint of the signature files in `dir` (their names, sizes
// and modification times): any file written, added or removed changes it.
// One folder read and a stat a file; 0 when the folder cannot be read.
std::uint64_t DatabaseStamp(const std::string& dir);

// Returns the daily database's version held in `dir`: the highest of the
// headers of daily.cvd, daily.cld and daily.cud there; nothing when the
// folder holds none of them (unversioned signature files only, or none).
// Fails when the folder cannot be read, or a daily file's header cannot.
Result<std::optional<clamd::DailyVersion>> FolderDailyVersion(const std::string& dir);

// Returns the note for a database in `dir` whose newest file dates from
// `newest` (nothing: there is none), at `now`: one line naming the problem,
// the newest file's date and the command that updates the database; nothing
// when the database is present and at most kDatabaseMaxAgeDays old.
std::optional<std::string> DatabaseNote(std::optional<std::time_t> newest, std::time_t now,
                                        std::string_view dir);

}  // namespace vs::engine
