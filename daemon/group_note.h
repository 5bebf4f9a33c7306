// The start-up line for an account that joined the group of the package's
// sudo rules ("virusscan") after its service manager started: the group
// database lists the account, but the user's systemd manager, and so this
// service, keeps the groups it started with until every session of the user
// has been closed for about 10 s, or a reboot. Joining again does not help.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace vs::daemon {

// Where `uid` stands with the group `group`.
struct GroupMembership {
  bool account = false;  // the group database lists the account in it (or as its primary group)
  bool process = false;  // this process has the group, as its own or a supplementary one
};

// Returns the membership of the account `uid` and of this process in
// `group`; both false when the group or the account does not exist.
GroupMembership MembershipOf(const std::string& group, uid_t uid);

// Returns the line that says the account is in `group` but the process is
// not, and what helps; nullopt unless exactly that is the case.
std::optional<std::string> StaleGroupNote(const std::string& group, const GroupMembership& membership);

}  // namespace vs::daemon
