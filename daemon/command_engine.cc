#include "daemon/command_engine.h"

#include <csignal>

#include <algorithm>
#include <chrono>

#include "daemon/quarantine_record.h"

namespace vs::daemon {

namespace {

constexpr std::size_t kErrLimit = 4096;     // of the scanner's standard error
constexpr std::size_t kDetailLimit = 300;   // of that text in a failure line
constexpr std::string_view kLimitAlert = "Heuristics.Limits.Exceeded.";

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

// Calls `line` with the rest of each line of `out` that reports on `file`,
// after "FILE: " or "FILE (real path: '...'): ".
template <class F>
void forEachFileLine(std::string_view out, const std::string& file, F line) {
  if (file.empty()) return;
  static constexpr std::string_view kRealPath = " (real path: '";
  for (std::size_t at = out.find(file); at != std::string_view::npos; at = out.find(file, at + 1)) {
    if (at != 0 && out[at - 1] != '\n') continue;
    std::string_view rest = out.substr(at + file.size());
    rest = rest.substr(0, rest.find('\n'));
    if (rest.starts_with(kRealPath)) {
      const std::size_t close = rest.rfind("'): ");
      if (close == std::string_view::npos) continue;
      rest.remove_prefix(close + 4);
    } else if (rest.starts_with(": ")) {
      rest.remove_prefix(2);
    } else {
      continue;
    }
    line(rest);
  }
}

bool saysSummary(const Report& report) { return report.summary; }

ScanRun runScanner(const std::vector<std::string>& argv, RunningScan& running) {
  ScanRun run;
  Result<process::Child> child = process::Start(argv, {.pipeStdout = true, .pipeStderr = true});
  if (!child) {
    run.status = Fail(child.error());
    return run;
  }
  running.Set(&*child);
  // Both pipes to their ends: a scanner whose pipe closed early dies of
  // SIGPIPE in the middle of a move.
  process::Output output = process::ReadOutputs(child->stdoutFd(), child->stderrFd(), kErrLimit);
  running.Set(nullptr);  // before the reap
  run.out = std::move(output.out);
  run.err = std::move(output.err);
  run.status = child->Wait();
  return run;
}

// The failure's detail: what sudo or the scanner wrote on standard error.
// sudo's own complaints all begin with "sudo: " (a password is required, a
// terminal is required, command not allowed).
std::string errorDetail(std::string_view err) {
  std::string text = OneLine(err);
  if (text.starts_with("sudo: ") || text.starts_with("Sorry, user ")) return "sudo refused: " + text;
  return text;
}

}  // namespace

std::vector<std::string> FoundNames(std::string_view out, const std::string& file) {
  static constexpr std::string_view kFound = " FOUND";
  std::vector<std::string> names;
  forEachFileLine(out, file, [&](std::string_view rest) {
    if (rest.size() > kFound.size() && rest.ends_with(kFound)) {
      names.emplace_back(rest.substr(0, rest.size() - kFound.size()));
    }
  });
  return names;
}

bool SaysSymbolicLink(std::string_view out, const std::string& file) {
  bool link = false;
  forEachFileLine(out, file, [&](std::string_view rest) { link = link || rest == "Symbolic link"; });
  return link;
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

Outcome JudgeCheck(const ScanRun& run, const std::string& file) {
  Outcome out;
  if (!run.status) {
    out.failure = run.status.error().message();
    return out;
  }
  const process::ExitStatus& st = *run.status;
  if (!st.signaled && st.code == 0) {
    // With --follow-file-symlinks=0 a link swapped in after our own check is
    // left alone, with exit status 0 and nothing scanned.
    out.verdict = SaysSymbolicLink(run.out, file) ? Verdict::kSkipped : Verdict::kClean;
    return out;
  }
  const Report report = ParseReport(run.out, file);
  if (!st.signaled && st.code == 1 && saysSummary(report)) {
    const std::vector<std::string> names = FoundNames(run.out, file);
    const bool onlyLimits =
        !names.empty() && std::all_of(names.begin(), names.end(), [](const std::string& n) {
          return std::string_view(n).starts_with(kLimitAlert);
        });
    if (onlyLimits) {
      out.verdict = Verdict::kIncomplete;
      out.detail = limitText(names.front());
      return out;
    }
    out.verdict = Verdict::kInfected;
    out.infected = std::max<std::int64_t>(report.infected, 1);
    return out;
  }
  out.failure = st.text();
  out.detail = errorDetail(run.err);
  return out;
}

Outcome Judge(const Result<process::ExitStatus>& run, const Report& report, std::string_view err) {
  Outcome out;
  if (!run) {
    out.failure = run.error().message();
    return out;
  }
  const process::ExitStatus& st = *run;
  if (!st.signaled && st.code == 0) {
    out.verdict = Verdict::kClean;
    return out;
  }
  if (!st.signaled && st.code == 1 && saysSummary(report)) {
    out.verdict = Verdict::kInfected;
    out.infected = std::max<std::int64_t>(report.infected, 1);
    out.moved = report.moved;
    return out;
  }
  // Without a database, or on any scanner error, clamscan exits 2 and still
  // prints a summary with a count of 0: that is a failure, not a clean file.
  out.failure = st.text();
  out.detail = errorDetail(err);
  return out;
}

namespace {

std::vector<std::string> clamscanCommand(const std::string& sudo, std::vector<std::string> options,
                                         const std::string& quarantineDir, const std::string& file) {
  // -n: sudo fails at once instead of asking for a password, which would
  // block the scan worker (and, on a terminal, take the user's keyboard).
  std::vector<std::string> argv = {sudo, "-n", "nice", "-n", "15", "clamscan", "-r"};
  argv.insert(argv.end(), options.begin(), options.end());
  // The word before "--" must be one whose value clamscan checks: a joined
  // "--follow-file-symlinks=0 --" is refused, while an "--exclude-dir=Q --"
  // would swallow the "--" and let options after the path through.
  argv.insert(argv.end(), {"--exclude-dir=" + quarantineDir, "--follow-dir-symlinks=0",
                           "--follow-file-symlinks=0", "--", file});
  return argv;
}

}  // namespace

std::vector<std::string> ScanCommand(const std::string& sudo, const std::string& quarantineDir,
                                     const std::string& file) {
  return clamscanCommand(sudo, {"--bell", "--move=" + quarantineDir}, quarantineDir, file);
}

std::vector<std::string> CheckCommand(const std::string& sudo, const std::string& quarantineDir,
                                      const std::string& file) {
  return clamscanCommand(sudo, {"--alert-exceeds-max=yes"}, quarantineDir, file);
}

bool SudoAllowsScans(const CommandEngineOptions& options) {
  using namespace std::chrono_literals;
  for (std::vector<std::string> argv : {ScanCommand(options.sudo, options.quarantineDir, "/"),
                                        CheckCommand(options.sudo, options.quarantineDir, "/")}) {
    argv.insert(argv.begin() + 2, "-l");  // after "sudo -n": list, do not run
    const Result<process::ExitStatus> run = process::RunBounded(argv, 10s);
    if (!run || !run->success()) return false;
  }
  return true;
}

Outcome CommandEngine::Scan(const std::string& file) {
  const ScanRun check = runScanner(CheckCommand(options_.sudo, options_.quarantineDir, file), running_);
  Outcome looked = JudgeCheck(check, file);
  if (looked.verdict != Verdict::kInfected) return looked;

  Outcome out = Quarantine(file);
  if (out.verdict == Verdict::kClean) {
    // The file changed between the two passes; its next scan decides.
    out.verdict = Verdict::kFailed;
    out.failure = "changed during the scan";
    const std::vector<std::string> names = FoundNames(check.out, file);
    out.detail = "the first pass found " + (names.empty() ? std::string("a signature") : names.front()) +
                 ", the pass that moves detected files found nothing";
  }
  return out;
}

Outcome CommandEngine::Quarantine(const std::string& file) {
  const ScanRun move = runScanner(ScanCommand(options_.sudo, options_.quarantineDir, file), running_);
  Outcome out = Judge(move.status, ParseReport(move.out, file), move.err);
  if (out.verdict == Verdict::kInfected) {
    Detection detection = ParseDetection(move.out, file);
    out.signature = std::move(detection.signature);
    if (out.moved) out.quarantineName = std::move(detection.movedTo);
  }
  return out;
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

}  // namespace vs::daemon
