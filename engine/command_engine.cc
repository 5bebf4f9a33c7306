#include "engine/command_engine.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>

#include "base/private_folder.h"
#include "engine/report_reader.h"
#include "gate/protocol/gate_protocol.h"

namespace vs::engine {

namespace {

constexpr std::size_t kErrLimit = 4096;     // of the scanner's standard error
constexpr std::size_t kDetailLimit = 300;   // of that text in a failure line
constexpr std::string_view kLimitAlert = "Heuristics.Limits.Exceeded.";
constexpr std::string_view kSummaryHeader = "----------- SCAN SUMMARY -----------";
constexpr std::string_view kScannedFiles = "\nScanned files: ";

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

bool exitedWith(const ScanRun& run, int code) {
  return run.status && !run.status->signaled && run.status->code == code;
}

Outcome failed(std::string failure, std::string detail) {
  Outcome out;
  out.failure = std::move(failure);
  out.detail = std::move(detail);
  return out;
}

Outcome failedRun(const ScanRun& run) {
  if (!run.status) return failed(run.status.error().message(), "");
  return failed(run.status->text(), OneLine(run.err));
}

// Returns the "Scanned files:" count of the last summary, or -1 without one.
long long scannedFiles(std::string_view out) {
  const std::size_t header = out.rfind(kSummaryHeader);
  if (header == std::string_view::npos) return -1;
  const std::size_t at = out.find(kScannedFiles, header);
  if (at == std::string_view::npos) return -1;
  const char* first = out.data() + at + kScannedFiles.size();
  long long n = -1;
  (void)std::from_chars(first, out.data() + out.size(), n);
  return n;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the file held at `held` is still what `before` saw: the same size
// and modification time. A change means the scanner may have read a mix.
bool unchanged(const struct stat& before, int held) {
  struct stat now {};
  return ::fstat(held, &now) == 0 && now.st_size == before.st_size &&
         now.st_mtim.tv_sec == before.st_mtim.tv_sec && now.st_mtim.tv_nsec == before.st_mtim.tv_nsec;
}

// Whether `file` still names the file held as `held`, with no link swapped in.
bool stillNames(const std::string& file, const struct stat& held) {
  struct stat now {};
  return ::lstat(file.c_str(), &now) == 0 && sameFile(now, held);
}

}  // namespace

std::vector<std::string> FoundNames(std::string_view out, const std::string& file) {
  static constexpr std::string_view kFound = " FOUND";
  std::vector<std::string> names;
  ForEachLineAbout(out, file, [&](std::string_view rest) {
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

Outcome JudgeScan(const ScanRun& run, const std::string& file) {
  if (run.timedOut) return failed("signal: killed", "the scanner did not finish within its time limit");
  Outcome out;
  if (exitedWith(run, 0)) {
    // The summary is printed last, after every file name, so its count
    // cannot be forged by a name; with none, the exit status alone speaks.
    if (scannedFiles(run.out) == 0) return failed("exit status 0", "the scanner scanned no file");
    out.verdict = Verdict::kClean;
    return out;
  }
  const Report report = ParseReport(run.out, file);
  if (exitedWith(run, 1) && report.summary) {
    const std::vector<std::string> names = FoundNames(run.out, file);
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
  // Without a database, or on any scanner error (a temporary file it could
  // not write among them), clamscan exits 2 and still prints a summary with
  // a count of 0: that is a failure, not a clean file.
  return failedRun(run);
}

std::vector<std::string> ScanCommand(const CommandEngineOptions& options, const std::string& file) {
  const ScannerLimits& l = options.limits;
  // The path is absolute, so it cannot be read as an option; no shell is
  // involved, so it needs no quoting.
  return {options.nice,
          "-n",
          "15",
          options.clamscan,
          "-r",
          "--bell",
          "--exclude-dir=" + std::string(gate::kQuarantineDir),
          "--alert-exceeds-max=yes",
          "--max-filesize=" + l.maxFileSize,
          "--max-scansize=" + l.maxScanSize,
          "--max-files=" + std::to_string(l.maxFiles),
          "--max-recursion=" + std::to_string(l.maxRecursion),
          "--max-dir-recursion=" + std::to_string(l.maxDirRecursion),
          "--max-scantime=" + std::to_string(l.maxScanTime.count()),
          "--tempdir=" + options.tempDir,
          file};
}

std::chrono::milliseconds ScanTimeLimit(const CommandEngineOptions& options) {
  return options.databaseLoad + options.limits.maxScanTime + options.margin;
}

Outcome CommandEngine::Scan(const FileToScan& file) {
  if (options_.tempDir.empty()) return failed("no temporary folder", "the scanner has no private folder");
  if (const Status made = MakePrivateFolder(options_.tempDir); !made) {
    return failed("no temporary folder", made.error().message());
  }
  // The scanner is given a name; the verdict is about the held file only
  // when the name still names it before the run, and unchanged after it.
  if (!stillNames(file.path, file.opened)) return failed("the file changed", "it was replaced before the scan");

  const process::Captured captured =
      process::RunCapturing(ScanCommand(options_, file.path),
                            {.limit = ScanTimeLimit(options_), .errLimit = kErrLimit,
                             .onChild = [&](const process::Child* child) { running_.Set(child); }});
  const ScanRun run{captured.status, captured.out, captured.err, captured.timedOut};
  Outcome looked = JudgeScan(run, file.path);
  if (looked.verdict == Verdict::kFailed) return looked;
  if (!stillNames(file.path, file.opened) || !unchanged(file.opened, file.fd)) {
    return failed("the file changed", "it was written to or replaced during the scan; it is scanned again");
  }
  if (looked.verdict != Verdict::kInfected) return looked;
  Outcome out = Quarantine(file);
  out.infected = looked.infected;
  out.signature = looked.signature;
  return out;
}

Outcome CommandEngine::Quarantine(const FileToScan& file) {
  Outcome out;
  out.verdict = Verdict::kInfected;
  out.infected = 1;
  const gate_client::MoveResult moved =
      gate_client::MoveThroughGate({.sudo = options_.sudo, .gate = options_.gate}, file.path, file.fd);
  out.moved = moved.moved;
  out.quarantineName = moved.quarantined;
  out.detail = moved.detail;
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

}  // namespace vs::engine
