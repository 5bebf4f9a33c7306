#include "gate/client/gate_setup.h"

#include <sys/stat.h>

#include <cerrno>

#include "process/process.h"

namespace vs::gate_client {

QuarantineOutcome SetUpQuarantine(const std::string& folder, const std::string& sudo,
                                  const std::string& gate) {
  QuarantineOutcome outcome;
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0 && errno == EACCES) {
    outcome.skipped = true;
    return outcome;
  }
  // -n: fail at once rather than ask for a password, which would block the
  // start on a terminal and leave the service watching nothing.
  outcome.failure = process::FailureText(process::Run({sudo, "-n", gate, "setup"}));
  outcome.ran = outcome.failure.empty();
  return outcome;
}

}  // namespace vs::gate_client
