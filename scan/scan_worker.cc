#include "scan/scan_worker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cstring>
#include <optional>
#include <thread>

#include "base/write_all.h"
#include "output/dated_line.h"
#include "output/report.h"
#include "output/report_escape.h"
#include "fs/fs.h"
#include "base/clock.h"
#include "scan/owed_files.h"
#include "scan/scan_target.h"
#include "quarantine/quarantine_record.h"

namespace vs::scan {

void PrintToStdout(std::string_view text) {
  // A failure means nowhere to write; the scan itself is done.
  (void)WriteAll(STDOUT_FILENO, text, "standard output");
}

namespace {

std::string seconds(std::chrono::milliseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " s";
}

std::string failureLine(const std::string& file, const engine::Outcome& out, const RetryPlan& plan) {
  std::string line = out.failure + " for " + output::EscapeForReport(file);
  if (!out.detail.empty()) line += ": " + out.detail;
  if (plan.owed) {
    line += "; still no verdict after " + std::to_string(plan.of) + " retries: owed, tried again in " +
            seconds(plan.delay) + " and at every start";
  } else if (plan.of > 0 && plan.givenUp) {
    line += "; given up after " + std::to_string(plan.of) + " retries";
  } else if (plan.of > 0) {
    line += "; retry " + std::to_string(plan.attempt) + " of " + std::to_string(plan.of) + " in " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(plan.delay).count()) + " s";
  }
  return line + "\n";
}

}  // namespace

ScanWorker::ScanWorker(settle::ChangeBook& book, settle::Handoff& scanFile, output::DesktopNotices& notices,
                       std::string downloadDir, ScanWorkerOptions options)
    : book_(book),
      scanFile_(scanFile),
      notices_(notices),
      downloadDir_(std::move(downloadDir)),
      options_(std::move(options)),
      retrier_(options_.retryDelays, options_.requeue, options_.owedRetry),
      owed_(options_.stateDir) {
  assert(options_.engine && "a scan worker needs an engine");
  if (!options_.print) options_.print = PrintToStdout;
  if (!options_.warn) options_.warn = [](std::string_view text) { output::PrintDatedLine(text); };
  // What a former run left owed stays owed until it gets a verdict; the
  // watching stage hands these files over at start.
  if (owed_.loadError()) {
    options_.warn("cannot read the files owed a scan: " + owed_.loadError()->message());
  }
  owedAtStart_.assign(owed_.state().paths.begin(), owed_.state().paths.end());
  if (const std::optional<std::int64_t> since = owed_.state().since) {
    for (const std::string& root : options_.roots) {
      fs::ForEachFileChangedSince(root, *since, [&](const std::string& path) {
        if (owedByMark_.insert(path).second && !owed_.state().paths.contains(path)) owedAtStart_.push_back(path);
      });
    }
    if (owedByMark_.empty()) stored(owed_.ClearSince());
  }
  if (!options_.sleep) {
    options_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  }
}

void ScanWorker::Run() {
  for (;;) {
    stage_.Set(Stage::kWaiting);
    const std::optional<std::string> file = scanFile_.Take();
    if (!file || file->empty()) return;
    stage_.Set(Stage::kWorking);
    const auto began = std::chrono::steady_clock::now();
    busy_.store(true);
    taken_.fetch_add(1);
    if (!book_.TakeForScan(*file)) {
      busy_.store(false);
      continue;
    }
    if (!openAndScan(*file)) {
      busy_.store(false);
      continue;
    }
    busy_.store(false);
    options_.sleep(options_.pause);
    times_.Add(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began));
  }
}

engine::Outcome ScanWorker::Scan(const std::string& file) {
  if (std::optional<engine::Outcome> out = openAndScan(file)) return *out;
  engine::Outcome skipped;
  skipped.verdict = engine::Verdict::kSkipped;
  return skipped;
}

std::optional<engine::Outcome> ScanWorker::openAndScan(const std::string& file) {
  // Opened once, without following links: no engine is ever pointed at a
  // link's target, nor at a FIFO, socket or device.
  const OpenedTarget opened = OpenTarget(file, options_.roots);
  if (opened.target != Target::kRegular && opened.target != Target::kUnreadable) {
    settle(file);
    return std::nullopt;
  }
  return scan(file, opened);
}

engine::Outcome ScanWorker::scan(const std::string& file, const OpenedTarget& opened) {
  const bool download = output::UnderDir(downloadDir_, file);
  if (download) (void)notices_.Send(output::Notice::kStart, file);

  stage_.Set(Stage::kScanning);
  engine::Outcome out;
  if (opened.target == Target::kRegular) {
    out = options_.engine->Scan({.path = file, .fd = opened.fd.get(), .opened = opened.opened});
  } else {
    // There, but not for the user to read: no engine could judge it either.
    out.failure = "cannot open the file";
    out.detail = std::strerror(opened.error);
  }
  stage_.Set(Stage::kWorking);
  // A file deleted (or replaced by a link or FIFO) just before or during its
  // scan makes the scanner fail; there is nothing left to report on.
  if (out.verdict == engine::Verdict::kFailed && CheckTarget(file, options_.roots) != Target::kRegular) {
    out.verdict = engine::Verdict::kSkipped;
  }
  if (out.verdict != engine::Verdict::kFailed) settle(file);
  switch (out.verdict) {
    case engine::Verdict::kSkipped:
      break;
    case engine::Verdict::kIncomplete:
      options_.print(output::IncompleteText(file, out.detail));
      if (download) (void)notices_.Send(output::Notice::kIncomplete, file);
      break;
    case engine::Verdict::kClean:
      options_.print(output::ReportText(file, 0));
      if (download) (void)notices_.Send(output::Notice::kSafe, file);
      break;
    case engine::Verdict::kInfected:
      options_.print(output::ReportText(file, out.infected));
      // What the move took away still reads through the held descriptor.
      if (out.moved) (void)quarantine::RecordQuarantined(opened.fd.get(), file, out.signature, out.quarantineName);
      if (!out.moved && !out.detail.empty()) {
        output::PrintDatedLine("could not quarantine " + output::EscapeForReport(file) + ": " + out.detail);
      }
      (void)notices_.Send(out.moved ? output::Notice::kQuarantined : output::Notice::kInfectedNotMoved, file);
      break;
    case engine::Verdict::kFailed:
      if (stopping_.load()) {
        // The stop cut it short: not the file's failure, and no retry comes
        // in this run; it is owed to the next start.
        std::string line = failureLine(file, out, RetryPlan{});
        line.insert(line.size() - 1, "; the service is stopping: it is scanned again at the next start");
        options_.print(line);
        owe(file, out);
        break;
      }
      {
        const RetryPlan plan = retrier_.Failed(file);
        options_.print(failureLine(file, out, plan));
        if (plan.owed) owe(file, out);
      }
      if (download) (void)notices_.Send(output::Notice::kFailure, file);
      break;
  }
  return out;
}

void ScanWorker::stored(const Status& status) const {
  if (!status) options_.warn("cannot record the files still owed a scan: " + status.error().message());
}

void ScanWorker::settle(const std::string& file) {
  retrier_.Done(file);
  stored(owed_.Remove(file));
  // The mark goes once every file it stood for has its verdict.
  if (owedByMark_.erase(file) != 0 && owedByMark_.empty()) stored(owed_.ClearSince());
}

void ScanWorker::owe(const std::string& file, const engine::Outcome& out) {
  // A failure that is every file's (no signature database) is kept as one
  // mark, "every file changed since", not a line a file: a first start
  // before the signatures arrive would otherwise write one for each file.
  if (out.engineWide && !stopping_.load()) {
    struct stat st {};
    const std::int64_t changed = ::lstat(file.c_str(), &st) == 0
                                     ? std::int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec
                                     : WallNanos();
    owedByMark_.insert(file);
    stored(owed_.MarkSince(changed - kQuietMarginNanos));
  } else {
    // A file owed already (left by a former run) is not stored again, but
    // is still told of.
    stored(owed_.Add(file));
    if (owedByMark_.erase(file) != 0 && owedByMark_.empty()) stored(owed_.ClearSince());
  }
  if (toldOwed_ || stopping_.load()) return;
  toldOwed_ = true;
  std::string why = out.failure;
  if (!out.detail.empty()) why += ": " + out.detail;
  const std::size_t owed = owed_.state().paths.size() + owedByMark_.size();
  const std::string text = std::to_string(owed) + (owed == 1 ? " file has" : " files have") +
                           " no verdict after every retry and stay owed a scan: tried again every " +
                           seconds(options_.owedRetry) + " and at every start. The last failure: " + why;
  options_.warn(text);
  (void)notices_.Send(output::Notice::kOwed, text);
}

}  // namespace vs::scan
