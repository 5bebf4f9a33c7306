#include "daemon/scan_worker.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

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

void PrintToStdout(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to write; the scan itself is done
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

ScanWorker::ScanWorker(ChangeBook& book, Handoff& scanFile, Notifier& notices,
                       std::string downloadDir, ScanWorkerOptions options)
    : book_(book),
      scanFile_(scanFile),
      notices_(notices),
      downloadDir_(std::move(downloadDir)),
      options_(std::move(options)) {
  if (!options_.print) options_.print = PrintToStdout;
  if (!options_.sleep) {
    options_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  }
}

void ScanWorker::Run() {
  for (;;) {
    const std::optional<std::string> file = scanFile_.Take();
    if (!file || file->empty()) return;
    if (!book_.TakeForScan(*file)) continue;
    (void)Scan(*file);
    options_.sleep(options_.pause);
  }
}

Outcome ScanWorker::Scan(const std::string& file) {
  const bool download = UnderDir(downloadDir_, file);
  if (download) (void)notices_.Send(Notice::kStart, file);

  Report report;
  std::string output;
  const HeldFile held(file);  // what a move takes away stays readable for the record
  Result<process::Child> child =
      process::Start(ScanCommand(options_.sudo, options_.quarantineDir, file), {.pipeStdout = true});
  Result<process::ExitStatus> run = child ? [&] {
    report = ReadReport(child->stdoutFd(), file, &output);  // to the end, then reap
    return child->Wait();
  }() : Result<process::ExitStatus>(Fail(child.error()));

  const Outcome out = Judge(run, report);
  switch (out.verdict) {
    case Verdict::kClean:
      options_.print(ReportText(file, 0));
      if (download) (void)notices_.Send(Notice::kSafe, file);
      break;
    case Verdict::kInfected:
      options_.print(ReportText(file, out.infected));
      if (out.moved) (void)RecordQuarantined(held, file, output);  // a failure is told there
      (void)notices_.Send(out.moved ? Notice::kQuarantined : Notice::kInfectedNotMoved, file);
      break;
    case Verdict::kFailed:
      options_.print(out.failure + "\n");
      if (download) (void)notices_.Send(Notice::kFailure, file);
      break;
  }
  return out;
}

}  // namespace vs::daemon
