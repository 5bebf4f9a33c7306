#include "daemon/command_engine.h"

#include <csignal>

#include <algorithm>

#include "daemon/quarantine_record.h"

namespace vs::daemon {

Outcome Judge(const Result<process::ExitStatus>& run, const Report& report) {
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
  if (!st.signaled && st.code == 1 && report.summary) {
    out.verdict = Verdict::kInfected;
    out.infected = std::max<std::int64_t>(report.infected, 1);
    out.moved = report.moved;
    return out;
  }
  // Without a database, or on any scanner error, clamscan exits 2 and still
  // prints a summary with a count of 0: that is a failure, not a clean file.
  out.failure = st.text();
  return out;
}

std::vector<std::string> ScanCommand(const std::string& sudo, const std::string& quarantineDir,
                                     const std::string& file) {
  return {sudo,
          "nice",
          "-n",
          "15",
          "clamscan",
          "-r",
          "--bell",
          "--move=" + quarantineDir,
          "--exclude-dir=" + quarantineDir,
          file};
}

Outcome CommandEngine::Scan(const std::string& file) {
  Report report;
  Result<process::Child> child = process::Start(
      ScanCommand(options_.sudo, options_.quarantineDir, file), {.pipeStdout = true});
  if (!child) return Judge(Fail(child.error()), report);
  {
    MutexLock lock(mu_);
    running_ = &*child;
    if (cancelled_) (void)child->Signal(SIGTERM);
  }
  std::string output;
  report = ReadReport(child->stdoutFd(), file, &output);  // to the end, then reap
  {
    MutexLock lock(mu_);
    running_ = nullptr;
  }
  Outcome out = Judge(child->Wait(), report);
  if (out.verdict == Verdict::kInfected) {
    Detection detection = ParseDetection(output, file);
    out.signature = std::move(detection.signature);
    if (out.moved) out.quarantineName = std::move(detection.movedTo);
  }
  return out;
}

void CommandEngine::Cancel() {
  MutexLock lock(mu_);
  cancelled_ = true;
  if (running_ != nullptr) (void)running_->Signal(SIGTERM);
}

}  // namespace vs::daemon
