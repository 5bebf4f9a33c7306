// The files still owed a verdict: their scans failed past the quick
// retries, or a stop cut them short. Kept in the state folder beside the
// quiet mark, so that a restart scans them again however long ago they
// changed; each line is one path as EscapeForReport prints it.
#pragma once

#include <set>
#include <string>

#include "base/result.h"

namespace vs::scan {

inline constexpr char kOwedFileName[] = "owed";

// Returns the owed paths stored in `stateDir`; none when nothing is stored.
Result<std::set<std::string>> LoadOwed(const std::string& stateDir);

// Replaces the stored list with `paths`, durably (WriteStateFile).
Status StoreOwed(const std::string& stateDir, const std::set<std::string>& paths);

}  // namespace vs::scan
