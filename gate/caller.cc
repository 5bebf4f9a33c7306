#include "gate/caller.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <string>

#include "gate/request.h"

namespace vs::gate {

std::optional<uid_t> ParseUid(const char* sudoUid) {
  if (sudoUid == nullptr) return std::nullopt;
  const std::string_view text(sudoUid);
  if (text.empty() || text.size() > 10) return std::nullopt;
  unsigned long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // (uid_t)-1 means "unchanged" to the set*id calls: never a caller.
  if (ec != std::errc() || end != text.data() + text.size() || value >= 0xffffffffULL) {
    return std::nullopt;
  }
  return static_cast<uid_t>(value);
}

Result<Caller> FindCaller() {
  if (::geteuid() != 0) return Fail(Refuse(Refusal::kNoCaller, "not running as root"));
  const std::optional<uid_t> uid = ParseUid(std::getenv("SUDO_UID"));
  if (!uid) return Fail(Refuse(Refusal::kNoCaller, "SUDO_UID is unset or malformed"));
  const passwd* pw = ::getpwuid(*uid);
  if (pw == nullptr) return Fail(Refuse(Refusal::kNoCaller, "SUDO_UID names no account"));
  Caller caller{.uid = *uid, .gid = pw->pw_gid, .groups = {}};
  int count = 32;
  for (int tries = 0; tries < 8; ++tries) {
    caller.groups.resize(static_cast<std::size_t>(count));
    const int previous = count;
    if (::getgrouplist(pw->pw_name, pw->pw_gid, caller.groups.data(), &count) >= 0) {
      caller.groups.resize(static_cast<std::size_t>(count));
      return caller;
    }
    if (count <= previous) count = previous * 2;
  }
  return Fail(Refuse(Refusal::kNoCaller, "cannot list the groups of the caller"));
}

AsCaller::AsCaller(const Caller& caller) {
  // Groups first, then the group, then the user: once the uid is dropped the
  // others could no longer be changed.
  if (::setgroups(caller.groups.size(), caller.groups.data()) != 0) return;
  if (::setegid(caller.gid) != 0) return;
  if (::seteuid(caller.uid) != 0) return;
  ok_ = true;
}

AsCaller::~AsCaller() {
  // The saved uid is still 0, so root can be taken back.
  if (::seteuid(0) != 0 || ::setegid(0) != 0 || ::setgroups(0, nullptr) != 0) {
    ::_exit(static_cast<int>(Refusal::kSystem));
  }
}

}  // namespace vs::gate
