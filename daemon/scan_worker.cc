/*
 * Carries settled paths from the hand-off queue through the scan engine to the report, the notices
 * and the quarantine record. Run() loops over the queue and calls Scan(), which also works alone
 * for one path. The constructor fills in each empty option, so both call engine, print and sleep
 * without a check.
 */
#include "daemon/scan_worker.h"

#include <unistd.h>

#include <cerrno>
#include <thread>

#include "daemon/quarantine_record.h"

namespace vs::daemon {

void PrintToStdout(std::string_view text) {
  while (!text.empty()) {
    // write() may take only part of the text: if it accepts 4 of 10 bytes, the next round sends
    // the other 6.
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to write; the scan itself is done
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

ScanWorker::ScanWorker(ChangeBook& book, Handoff& scanFile, DesktopNotices& notices,
                       std::string downloadDir, ScanWorkerOptions options)
    : book_(book),
      scanFile_(scanFile),
      notices_(notices),
      downloadDir_(std::move(downloadDir)),
      options_(std::move(options)) {
  // `sudo` and `quarantineDir` serve only this default engine; an engine given by the caller gets
  // neither from here.
  if (!options_.engine) {
    options_.engine = std::make_shared<CommandEngine>(
        CommandEngineOptions{.sudo = options_.sudo, .quarantineDir = options_.quarantineDir});
  }
  if (!options_.print) options_.print = PrintToStdout;
  if (!options_.sleep) {
    options_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  }
}

void ScanWorker::Run() {
  for (;;) {
    const std::optional<std::string> file = scanFile_.Take();
    if (!file || file->empty()) return;
    // Set before the count goes up, so a reader that sees the new count and then finds busy_ false
    // knows that this path is finished.
    busy_.store(true);
    taken_.fetch_add(1);
    if (!book_.TakeForScan(*file)) {
      busy_.store(false);
      continue;
    }
    (void)Scan(*file);
    busy_.store(false);
    options_.sleep(options_.pause);
  }
}

Outcome ScanWorker::Scan(const std::string& file) {
  const bool download = UnderDir(downloadDir_, file);
  if (download) (void)notices_.Send(Notice::kStart, file);

  const HeldFile held(file);  // what a move takes away stays readable for the record
  Outcome out = options_.engine->Scan(file);
  switch (out.verdict) {
    case Verdict::kClean:
      options_.print(ReportText(file, 0));
      if (download) (void)notices_.Send(Notice::kSafe, file);
      break;
    case Verdict::kInfected:
      options_.print(ReportText(file, out.infected));
      if (out.moved) (void)RecordQuarantined(held, file, out.signature, out.quarantineName);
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
