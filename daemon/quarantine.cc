#include "daemon/quarantine.h"

#include <sys/stat.h>

#include <cerrno>

#include "process/process.h"

namespace vs::daemon {
namespace {

// Returns the folder that holds `folder`: "/VirusScan" for
// "/VirusScan/quarantine". Trailing slashes are not a level of their own.
std::string parentOf(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  const std::size_t slash = folder.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return folder.substr(0, slash);
}

std::string joined(const std::vector<std::string>& argv) {
  std::string out;
  for (const std::string& a : argv) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

}  // namespace

std::vector<std::vector<std::string>> QuarantineCommands(const std::string& folder) {
  // -n: fail at once rather than ask for a password, which would block the
  // start on a terminal and leave the service watching nothing.
  return {
      {"sudo", "-n", "mkdir", "-p", folder},
      {"sudo", "-n", "chmod", "0664", parentOf(folder)},
      {"sudo", "-n", "chmod", "2660", folder},
      {"sudo", "-n", "chmod", "-R", "2660", folder},
  };
}

QuarantineOutcome SetUpQuarantine(const std::string& folder) {
  QuarantineOutcome outcome;
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0 && errno == EACCES) {
    outcome.skipped = true;
    return outcome;
  }
  for (const std::vector<std::string>& argv : QuarantineCommands(folder)) {
    const std::string failure = process::FailureText(process::Run(argv));
    if (!failure.empty()) {
      outcome.failure = joined(argv) + ": " + failure;
      break;
    }
    ++outcome.commandsSucceeded;
  }
  return outcome;
}

}  // namespace vs::daemon
