#include "gate/client/gate_client.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>

namespace vs::gate_client {
namespace {

using namespace std::chrono_literals;

// A move across file systems copies the whole file: a slow disk may take a
// while, but never this long.
constexpr std::chrono::milliseconds kMoveLimit = 30min;
constexpr std::chrono::milliseconds kListLimit = 10s;

// What sudo says when it refuses to run a command (sudo 1.9), after "sudo: "
// or in its "Sorry, user ..." line. Anything else it prints (a host name it
// cannot resolve, say) is a warning: the command ran.
constexpr std::array<std::string_view, 9> kSudoRefusals = {
    "a password is required", "a terminal is required", "is not allowed to",
    "is not in the sudoers file", "command not found", "no tty present",
    "unknown user", "account validation failure", "\"no new privileges\" flag is set"};

std::string_view firstLine(std::string_view text) { return text.substr(0, text.find('\n')); }

bool stillNames(const std::string& file, int fd) {
  struct stat a {};
  struct stat b {};
  if (::fstat(fd, &a) != 0) return true;  // cannot tell: assume not moved
  return ::lstat(file.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

bool IsRootsAlone(const std::string& gate) {
  struct stat st {};
  if (gate.empty() || gate.front() != '/') return false;
  for (std::string path = gate;;) {
    if (::lstat(path.c_str(), &st) != 0 || st.st_uid != 0) return false;
    const bool sticky = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
    if ((st.st_mode & 022) != 0 && !sticky) return false;
    if (path == "/") return true;
    const std::size_t slash = path.rfind('/');
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
}

Result<process::Captured> RunGate(const GateCommand& command, const std::vector<std::string>& args,
                                  int stdinFd, std::chrono::milliseconds limit) {
  if (!IsRootsAlone(command.gate)) {
    return Fail(TextError("the gate " + command.gate + " (or a folder above it) is not root's alone: not run"));
  }
  // -n: sudo fails at once instead of asking for a password, which would
  // block the service (and, on a terminal, take the user's keyboard). The
  // gate reads its own argument vector: each argument is one, whatever it
  // holds, and the rules name nothing but the gate.
  std::vector<std::string> argv = {command.sudo, "-n", command.gate};
  argv.insert(argv.end(), args.begin(), args.end());
  return process::RunCapturing(argv, {.stdinFd = stdinFd, .limit = limit});
}

std::optional<std::string> SudoRefusal(std::string_view err) {
  for (std::size_t at = 0; at < err.size();) {
    std::size_t end = err.find('\n', at);
    if (end == std::string_view::npos) end = err.size();
    const std::string_view line = err.substr(at, end - at);
    if ((line.starts_with("sudo: ") || line.starts_with("Sorry, user ")) &&
        std::any_of(kSudoRefusals.begin(), kSudoRefusals.end(),
                    [&](std::string_view r) { return line.find(r) != std::string_view::npos; })) {
      return std::string(line);
    }
    at = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> SuccessPath(std::string_view out, std::string_view prefix) {
  if (!out.starts_with(prefix) || !out.ends_with("'\n") || out.size() < prefix.size() + 3) return std::nullopt;
  // A name may hold a line feed of its own: the line ends at the end.
  return std::string(out.substr(prefix.size(), out.size() - prefix.size() - 2));
}

MoveResult MoveThroughGate(const GateCommand& command, const std::string& file, int judgedFd) {
  MoveResult result;
  const Result<process::Captured> run =
      RunGate(command, {std::string(gate::kMoveWord), file}, judgedFd, kMoveLimit);
  if (!run) {
    result.detail = run.error().message();
    return result;
  }
  const bool exited = run->status && !run->status->signaled;
  if (exited && run->status->code == 0) {
    if (std::optional<std::string> dest = SuccessPath(run->out, gate::kMovedTo)) {
      result.moved = true;
      result.quarantined = std::move(*dest);
      return result;
    }
  }
  const bool clear = exited && (gate::IsRefusal(run->status->code) || SudoRefusal(run->err).has_value());
  if (!clear && judgedFd >= 0 && !stillNames(file, judgedFd)) {
    // The gate finishes a move it began whatever happens to sudo: a lost
    // answer with the file gone means the move happened.
    result.moved = true;
    result.confirmed = true;
    return result;
  }
  const std::string said(firstLine(run->err));
  const std::string how = run->status ? run->status->text() : run->status.error().message();
  result.detail = said.empty() ? how : said;
  if (run->timedOut) result.detail = "the gate did not finish within " + std::to_string(kMoveLimit.count() / 60000) + " min";
  return result;
}

Result<std::string> RestoreThroughGate(const GateCommand& command, const std::string& name,
                                       const std::string& dest) {
  const Result<process::Captured> run =
      RunGate(command, {std::string(gate::kRestoreWord), name, dest}, -1, kMoveLimit);
  if (!run) return Fail(run.error());
  if (run->status && run->status->success()) {
    if (std::optional<std::string> to = SuccessPath(run->out, gate::kRestoredTo)) return *to;
  }
  const std::string said(firstLine(run->err));
  if (!said.empty()) return Fail(TextError(said));
  return Fail(TextError(run->status ? run->status->text() : run->status.error().message()));
}

AccessCheck CheckGateAccess(const GateCommand& command) {
  struct stat st {};
  if (::lstat(command.gate.c_str(), &st) != 0) return {GateAccess::kMissing, ""};
  if (!IsRootsAlone(command.gate)) return {GateAccess::kNotRoots, ""};
  const process::Captured listed = process::RunCapturing(
      {command.sudo, "-n", "-l", command.gate, std::string(gate::kMoveWord), "/"}, {.limit = kListLimit});
  if (listed.status && listed.status->success()) return {GateAccess::kAllowed, ""};
  AccessCheck check{GateAccess::kRefused, std::string(firstLine(listed.err))};
  if (!listed.status) check.sudoSaid = listed.status.error().message();
  // The rules of earlier versions allowed clamscan itself, with options a
  // caller could smuggle in: say so, so that they are replaced.
  const process::Captured old = process::RunCapturing(
      {command.sudo, "-n", "-l", "nice", "-n", "15", "clamscan", "-r", "--bell",
       "--move=/VirusScan/quarantine", "--exclude-dir=/VirusScan/quarantine",
       "--follow-dir-symlinks=0", "--follow-file-symlinks=0", "--", "/"},
      {.limit = kListLimit});
  if (old.status && old.status->success()) check.access = GateAccess::kOldRules;
  return check;
}

}  // namespace vs::gate_client
