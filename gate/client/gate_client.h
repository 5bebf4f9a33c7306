// The service's side of the root gate: runs "sudo -n GATE ACTION ..." for a
// move into the quarantine, a restore out of it, and the check whether sudo
// lets this user run the gate at all. A gate that is not root's alone (it,
// or a folder above it, owned or writable by someone else) is never run:
// whoever could change it would be root through the rules that name it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/result.h"
#include "gate/protocol/gate_protocol.h"
#include "process/process.h"

namespace vs::gate_client {

// How to reach the gate.
struct GateCommand {
  std::string sudo = "sudo";  // found in PATH
  std::string gate;           // the gate's fixed, absolute path
};

// Returns whether `gate` and every folder above it belong to root and no
// one else may write them (a sticky folder such as /tmp excepted, where
// nobody else may replace root's entries).
bool IsRootsAlone(const std::string& gate);

// Runs `sudo -n GATE args...` with standard input from `stdinFd` (the null
// device when -1), both outputs read to their ends, killed after `limit`.
// Fails without running anything when the gate is not root's alone.
Result<process::Captured> RunGate(const GateCommand& command, const std::vector<std::string>& args,
                                  int stdinFd, std::chrono::milliseconds limit);

// Returns the first line on standard error of sudo's own refusal ("sudo: a
// password is required", "Sorry, user ... is not allowed ..."), or nullopt
// when `err` holds none (sudo ran the gate).
std::optional<std::string> SudoRefusal(std::string_view err);

// Returns the PATH of `out` when it is the gate's line "PREFIX'PATH'\n" (a
// PATH may hold a line feed).
std::optional<std::string> SuccessPath(std::string_view out, std::string_view prefix);

// How a move through the gate ended.
struct MoveResult {
  bool moved = false;
  std::string quarantined;  // the path in the quarantine; empty when the gate's line was lost
  std::string detail;       // when not moved: why (the gate's or sudo's words)
  bool confirmed = false;   // the gate's answer was lost; the file's absence told
};

// Moves `file`, open as `judgedFd`, into the quarantine through the gate.
// When the gate's answer is unclear (killed, or no line although it ended
// well), looks whether `file` still names the judged file: if not, the
// move happened and is reported as such.
MoveResult MoveThroughGate(const GateCommand& command, const std::string& file, int judgedFd);

// Gives the quarantined `name` back as the new file `dest` through the gate.
// Returns the path restored to; fails with the gate's or sudo's own line.
Result<std::string> RestoreThroughGate(const GateCommand& command, const std::string& name,
                                       const std::string& dest);

// Whether this user may run the gate through sudo without a password.
enum class GateAccess {
  kAllowed,
  kMissing,    // no gate at the configured path
  kNotRoots,   // the gate or a folder above it is not root's alone: never run it
  kRefused,    // sudo -n -l refuses it
  kOldRules,   // refused, and sudo still allows the earlier rules' clamscan commands
};
struct AccessCheck {
  GateAccess access = GateAccess::kRefused;
  std::string sudoSaid;  // for kRefused and kOldRules: sudo's own first line, if any
};
// Checks IsRootsAlone, then asks sudo ("sudo -n -l GATE move /", bounded in
// time) whether it may run.
AccessCheck CheckGateAccess(const GateCommand& command);

}  // namespace vs::gate_client
