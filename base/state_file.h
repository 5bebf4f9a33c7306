// Small files of the service's state folder (the quiet mark, the owed
// files, the files left waiting at a stop), written so that a crash or power
// cut leaves the old content or the new, never an empty or torn file.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vs {

// Replaces `dir`/`name` with `content`: written to a temporary file beside
// it, synced, renamed into place, and the folder synced, so the rename
// itself is on disk too. Makes the folder when needed (MakePrivateFolder).
Status WriteStateFile(const std::string& dir, const std::string& name, std::string_view content);

// Removes `dir`/`name`; one that is not there is no error.
Status RemoveStateFile(const std::string& dir, const std::string& name);

}  // namespace vs
