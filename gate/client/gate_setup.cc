#include "gate/client/gate_setup.h"

#include <sys/stat.h>

#include <cerrno>

#include "gate/client/gate_client.h"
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
  // RunGate's -n fails at once rather than ask for a password, which would
  // block the start on a terminal and leave the service watching nothing.
  using namespace std::chrono_literals;
  const Result<process::Captured> run =
      RunGate({.sudo = sudo, .gate = gate}, {std::string(gate::kSetupWord)}, -1, 60s);
  outcome.failure = run ? process::FailureText(run->status) : run.error().message();
  outcome.ran = outcome.failure.empty();
  return outcome;
}

}  // namespace vs::gate_client
