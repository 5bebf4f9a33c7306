// The user who ran the gate through sudo, and a scope in which the gate acts
// with that user's rights only. Who the caller is comes from SUDO_UID, which
// sudo sets itself; nothing else of the environment is trusted.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vs::gate {

struct Caller {
  uid_t uid = 0;
  gid_t gid = 0;                // the primary group of the user's account
  std::vector<gid_t> groups;    // every group of the account, the primary one included
};

// Returns the uid in `sudoUid` (the value of SUDO_UID, null when unset): a
// plain decimal number below 2^32 - 1, with nothing else around it.
std::optional<uid_t> ParseUid(const char* sudoUid);

// Returns the caller: the account of SUDO_UID with its groups. Fails with
// kNoCaller when the gate does not run as root, SUDO_UID is unset or
// malformed, or names no account.
Result<Caller> FindCaller();

// While it lives, the process acts with the caller's effective user, group
// and supplementary groups, so the kernel checks every open, search and
// unlink against the caller's own rights (the capabilities of root are off
// while the effective uid is not 0). The destructor takes root back; when
// that fails the gate exits at once, since it could not do its work.
// Thread safety: the gate is single-threaded; the ids are the process's.
class AsCaller {
 public:
  // Check ok() before relying on the scope: when dropping failed, the
  // process still runs with root's ids.
  explicit AsCaller(const Caller& caller);
  ~AsCaller();
  AsCaller(const AsCaller&) = delete;
  AsCaller& operator=(const AsCaller&) = delete;

  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

}  // namespace vs::gate
