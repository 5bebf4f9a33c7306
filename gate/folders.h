// The gate's own folders, reached from "/" one component at a time with
// O_NOFOLLOW, so that no link on the way leads anywhere else: the quarantine
// and the folder that holds it, which only root may change.
#pragma once

#include <string>

#include "base/result.h"
#include "base/unique_fd.h"

namespace vs::gate {

enum class Missing {
  kFail,  // a missing folder on the way is an error
  kMake,  // made with mode 0700 (only root may enter it until its mode is set)
};

// Opens the absolute folder `path` component by component without following
// a link. Fails with kInTheWay when a component is a link or not a folder,
// with the system error otherwise (ENOENT when missing and `missing` is
// kFail).
Result<UniqueFd> OpenFolderChain(const std::string& path, Missing missing);

// Opens the quarantine `path` for a move or a restore: every folder on the
// way, the quarantine included, must be root's and not writable by others
// (else another user could swap what the gate works in). Fails with kSystem
// and why.
Result<UniqueFd> OpenQuarantine(const std::string& path);

}  // namespace vs::gate
