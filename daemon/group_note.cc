/*
 * Compares what the group database says about an account with the groups this process really runs
 * with, and words a note when only the database has the group. MembershipOf gathers both answers,
 * and StaleGroupNote decides from them alone, without asking the system.
 */
#include "daemon/group_note.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace vs::daemon {

GroupMembership MembershipOf(const std::string& group, uid_t uid) {
  GroupMembership out;
  const struct group* entry = ::getgrnam(group.c_str());
  const passwd* account = ::getpwuid(uid);
  if (entry == nullptr || account == nullptr) return out;
  const gid_t gid = entry->gr_gid;
  // getgrouplist fills what fits and says how many there are: ask again
  // with that many when the first guess was short.
  std::vector<gid_t> groups(64);
  int count = static_cast<int>(groups.size());
  if (::getgrouplist(account->pw_name, account->pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));
    (void)::getgrouplist(account->pw_name, account->pw_gid, groups.data(), &count);
  }
  // Cuts off the unused rest of the vector, whose zeros would otherwise match group id 0.
  groups.resize(static_cast<std::size_t>(std::max(count, 0)));
  out.account = std::find(groups.begin(), groups.end(), gid) != groups.end();
  // A size of 0 asks only for the number of supplementary groups.
  const int held = ::getgroups(0, nullptr);
  std::vector<gid_t> mine(static_cast<std::size_t>(std::max(held, 0)));
  if (held > 0 && ::getgroups(held, mine.data()) >= 0) {
    out.process = std::find(mine.begin(), mine.end(), gid) != mine.end();
  }
  // getgroups may leave out the effective group, so the process's own group ids are compared
  // separately.
  out.process = out.process || ::getegid() == gid || ::getgid() == gid;
  return out;
}

std::optional<std::string> StaleGroupNote(const std::string& group, const GroupMembership& membership) {
  if (!membership.account || membership.process) return std::nullopt;
  return "your account is in the group " + group + ", but this service runs without it, so sudo will not run "
         "the quarantine gate for it: a user's service manager keeps the groups it started with until every "
         "session of the user has been closed for about 10 s. Log out of every session (graphical, terminals, "
         "ssh), wait 10 s and log in again, or reboot; joining the group again does not help";
}

}  // namespace vs::daemon
