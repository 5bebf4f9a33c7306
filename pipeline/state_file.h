// Small files of the service's state folder (the quiet mark, the owed
// files, the files left waiting at a stop), written so that a crash or power
// cut leaves the old content or the new, never an empty or torn file.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vs::pipeline {

// Replaces `dir`/`name` with `content`: written to a temporary file beside
// it, synced, renamed into place, and the folder synced, so the rename
// itself is on disk too. Makes the folder when needed (MakePrivateFolder).
Status WriteStateFile(const std::string& dir, const std::string& name, std::string_view content);

// Removes `dir`/`name`; one that is not there is no error.
Status RemoveStateFile(const std::string& dir, const std::string& name);

// Returns the paths stored in `dir`/`name`, one a line as EscapeForReport
// prints them; none when the file is not there.
Result<std::set<std::string>> LoadPathList(const std::string& dir, const std::string& name);

// Replaces `dir`/`name` with `paths`, one a line (WriteStateFile).
Status StorePathList(const std::string& dir, const std::string& name, const std::set<std::string>& paths);

}  // namespace vs::pipeline
