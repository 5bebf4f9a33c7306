#include "engine/command_engine.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "base/unique_fd.h"
#include "gate/request.h"

namespace vs::engine {

namespace {

constexpr std::size_t kErrLimit = 4096;     // of the scanner's standard error
constexpr std::size_t kDetailLimit = 300;   // of that text in a failure line
constexpr std::string_view kLimitAlert = "Heuristics.Limits.Exceeded.";
constexpr std::string_view kMovedTo = "moved to '";

// clamscan's alerts for its own limits (--alert-exceeds-max), and what each
// means for the file.
struct LimitReason {
  std::string_view name;
  std::string_view text;
};
constexpr LimitReason kLimitReasons[] = {
    {"MaxFileSize", "it is larger than the scanner's file size limit"},
    {"MaxScanSize", "it unpacks to more data than the scanner's scan size limit"},
    {"MaxFiles", "it holds more files than the scanner's limit"},
    {"MaxRecursion", "it nests archives deeper than the scanner's limit"},
    {"MaxScanTime", "scanning it took longer than the scanner's time limit"},
};

std::string limitText(std::string_view name) {
  const std::string_view kind = name.substr(kLimitAlert.size());
  for (const LimitReason& r : kLimitReasons) {
    if (kind == r.name) return std::string(r.text) + " (" + std::string(name) + ")";
  }
  return "the scanner stopped at one of its limits (" + std::string(name) + ")";
}

// What sudo says when it refuses to run a command (sudo 1.9), after "sudo: "
// or in its "Sorry, user ..." line. Anything else it prints (a host name it
// cannot resolve, say) is a warning: the command ran.
constexpr std::array<std::string_view, 8> kSudoRefusals = {
    "a password is required", "a terminal is required", "is not allowed to",
    "is not in the sudoers file", "command not found", "no tty present",
    "unknown user", "account validation failure"};

bool isSudoRefusal(std::string_view line) {
  if (!line.starts_with("sudo: ") && !line.starts_with("Sorry, user ")) return false;
  return std::any_of(kSudoRefusals.begin(), kSudoRefusals.end(),
                     [&](std::string_view r) { return line.find(r) != std::string_view::npos; });
}

ScanRun runScanner(const std::vector<std::string>& argv, int stdinFd, RunningScan& running) {
  ScanRun run;
  Result<process::Child> child =
      process::Start(argv, {.pipeStdout = true, .pipeStderr = true, .stdinFd = stdinFd});
  if (!child) {
    run.status = Fail(child.error());
    return run;
  }
  running.Set(&*child);
  // Both pipes to their ends: a child whose pipe closed early dies of
  // SIGPIPE in the middle of its work.
  process::Output output = process::ReadOutputs(child->stdoutFd(), child->stderrFd(), kErrLimit);
  running.Set(nullptr);  // before the reap
  run.out = std::move(output.out);
  run.err = std::move(output.err);
  run.status = child->Wait();
  return run;
}

bool exitedWith(const ScanRun& run, int code) {
  return run.status && !run.status->signaled && run.status->code == code;
}

Outcome failedRun(const ScanRun& run) {
  Outcome out;
  out.failure = run.status ? run.status->text() : run.status.error().message();
  if (run.status) out.detail = ErrorDetail(run.err);
  return out;
}

}  // namespace

std::vector<std::string> FoundNames(std::string_view out) {
  static constexpr std::string_view kFound = " FOUND";
  std::vector<std::string> names;
  // The gate feeds the content on standard input: no file name is printed,
  // so no name can forge a line.
  ForEachLineAbout(out, kScannedName, [&](std::string_view rest) {
    rest = rest.substr(0, rest.find('\n'));
    if (rest.size() > kFound.size() && rest.ends_with(kFound)) {
      names.emplace_back(rest.substr(0, rest.size() - kFound.size()));
    }
    return false;
  });
  return names;
}

std::string OneLine(std::string_view err) {
  std::string text;
  for (const char c : err) {
    if (text.size() >= kDetailLimit) {
      text += "...";
      break;
    }
    if (c == '\n') {
      if (!text.empty() && !text.ends_with(" / ")) text += " / ";
    } else if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) {
      text += c;
    }
  }
  while (text.ends_with(" / ")) text.resize(text.size() - 3);
  return text;
}

std::string ErrorDetail(std::string_view err) {
  for (std::size_t at = 0; at < err.size();) {
    std::size_t end = err.find('\n', at);
    if (end == std::string_view::npos) end = err.size();
    const std::string_view line = err.substr(at, end - at);
    if (isSudoRefusal(line)) return "sudo refused: " + OneLine(line);
    at = end + 1;
  }
  return OneLine(err);
}

Outcome JudgeCheck(const ScanRun& run) {
  Outcome out;
  if (exitedWith(run, 0)) {
    out.verdict = Verdict::kClean;
    return out;
  }
  if (exitedWith(run, static_cast<int>(gate::Refusal::kNotRegular))) {
    // A link or a FIFO swapped in after the worker's own check: nothing to judge.
    out.verdict = Verdict::kSkipped;
    return out;
  }
  const Report report = ParseReport(run.out, kScannedName);
  if (exitedWith(run, 1) && report.summary) {
    const std::vector<std::string> names = FoundNames(run.out);
    const auto real = std::find_if(names.begin(), names.end(), [](const std::string& n) {
      return !std::string_view(n).starts_with(kLimitAlert);
    });
    if (!names.empty() && real == names.end()) {
      out.verdict = Verdict::kIncomplete;
      out.detail = limitText(names.front());
      return out;
    }
    out.verdict = Verdict::kInfected;
    out.infected = std::max<std::int64_t>(report.infected, 1);
    if (real != names.end()) out.signature = *real;
    return out;
  }
  // Without a database, or on any scanner error, clamscan exits 2 and still
  // prints a summary with a count of 0: that is a failure, not a clean file.
  return failedRun(run);
}

Outcome JudgeMove(const ScanRun& run) {
  Outcome out;
  out.verdict = Verdict::kInfected;
  out.infected = 1;
  const std::string_view text = run.out;
  if (exitedWith(run, 0) && text.starts_with(kMovedTo) && text.ends_with("'\n") &&
      text.size() > kMovedTo.size() + 2) {
    out.moved = true;
    out.quarantineName = std::string(text.substr(kMovedTo.size(), text.size() - kMovedTo.size() - 2));
    return out;
  }
  const Outcome failed = failedRun(run);
  out.detail = failed.detail.empty() ? failed.failure : failed.detail;
  return out;
}

std::vector<std::string> CheckCommand(const std::string& sudo, const std::string& gate,
                                      const std::string& file) {
  // -n: sudo fails at once instead of asking for a password, which would
  // block the scan worker (and, on a terminal, take the user's keyboard).
  // The gate reads its own argument vector: the path is one argument,
  // whatever its name, and sudo's rule names nothing but the gate.
  return {sudo, "-n", gate, "check", file};
}

std::vector<std::string> MoveCommand(const std::string& sudo, const std::string& gate,
                                     const std::string& file) {
  return {sudo, "-n", gate, "move", file};
}

GateAccess CheckGateAccess(const CommandEngineOptions& options) {
  using namespace std::chrono_literals;
  struct stat st {};
  if (::lstat(options.gate.c_str(), &st) != 0) return GateAccess::kMissing;
  for (std::string path = options.gate;;) {
    if (::lstat(path.c_str(), &st) != 0 || st.st_uid != 0) return GateAccess::kNotRoots;
    // A sticky folder (/tmp) lets nobody else replace root's entries.
    const bool sticky = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
    if ((st.st_mode & 022) != 0 && !sticky) return GateAccess::kNotRoots;
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || path == "/") break;
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
  const Result<process::ExitStatus> run =
      process::RunBounded({options.sudo, "-n", "-l", options.gate, "check", "/"}, 10s);
  if (run && run->success()) return GateAccess::kAllowed;
  // The rules of earlier versions allowed clamscan itself, with options a
  // caller could smuggle in: say so, so that they are replaced.
  const Result<process::ExitStatus> old = process::RunBounded(
      {options.sudo, "-n", "-l", "nice", "-n", "15", "clamscan", "-r", "--bell",
       "--move=/VirusScan/quarantine", "--exclude-dir=/VirusScan/quarantine",
       "--follow-dir-symlinks=0", "--follow-file-symlinks=0", "--", "/"},
      10s);
  return old && old->success() ? GateAccess::kOldRules : GateAccess::kRefused;
}

Outcome CommandEngine::Scan(const std::string& file) {
  // The service's own descriptor, opened as the user, tells the gate which
  // file was meant; one that cannot be opened here is the gate's to explain.
  const UniqueFd judged(
      ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  const ScanRun check = runScanner(CheckCommand(options_.sudo, options_.gate, file), judged.get(), running_);
  Outcome looked = JudgeCheck(check);
  if (looked.verdict != Verdict::kInfected) return looked;
  if (!judged.valid()) {
    looked.detail = "the service cannot hold the file open to have it moved";
    return looked;
  }
  Outcome out = Quarantine(file, judged.get());
  out.infected = looked.infected;
  out.signature = looked.signature;
  return out;
}

Outcome CommandEngine::Quarantine(const std::string& file, int judgedFd) {
  return JudgeMove(runScanner(MoveCommand(options_.sudo, options_.gate, file), judgedFd, running_));
}

void RunningScan::Set(const process::Child* child) {
  MutexLock lock(mu_);
  child_ = child;
  if (child_ != nullptr && cancelled_) (void)child_->Signal(SIGTERM);
}

void RunningScan::Cancel() {
  MutexLock lock(mu_);
  cancelled_ = true;
  if (child_ != nullptr) (void)child_->Signal(SIGTERM);
}

}  // namespace vs::engine
