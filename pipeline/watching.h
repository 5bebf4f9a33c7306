// The watching stage: the end of start-up. Watches every folder of the list
// under the home folder (a missing one from when it appears), tells systemd
// it is ready, hands what changed while the service was down to the scanning
// pipeline, runs the pipeline on what changes there (telling systemd and the
// user how it goes: service_status.h, backlog.h), and returns after a stop
// signal (SIGTERM, SIGINT) or once no watched root is left.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "fs/fs.h"
#include "scan/scan_worker.h"
#include "pipeline/service_engine.h"

namespace vs::pipeline {

// The folders to watch, as absolute paths, the Downloads folder among them
// (empty when there is none), and the folders whose files are scanned first.
struct WatchPlan {
  std::vector<std::string> paths;  // in list order; duplicates kept
  std::string downloadDir;
  std::vector<std::string> firstDirs;  // downloadDir and the extension folders
};

// Joins each entry of `scanDirList` to `homeDir` with fs::JoinPath, skipping
// (silently) every entry it rejects. The first accepted entry that is exactly
// "Downloads" gives downloadDir; it and every entry below ".config/" (the
// extension folders that start-up found) give firstDirs.
WatchPlan PlanWatching(const std::vector<std::string>& scanDirList, const std::string& homeDir);

// Outside commands and seams; the defaults are what the service runs with.
struct WatchingOptions {
  scan::ScanWorkerOptions worker;              // output, retries; its engine, if set, is used as it is
  ServiceEngineOptions engine;           // otherwise: the engines made from these
  std::string notifySend = "notify-send";
  const Clock* clock = nullptr;          // null: the wall clock
  // Called once the pipeline runs, before waiting on the watcher (lets a
  // test watch the stage and close its roots; it must not keep the watcher).
  std::function<void(fs::FileWatcher&)> started;
  // Where the quiet mark is kept; empty: StateDir($XDG_STATE_HOME, homeDir).
  std::string stateDir;
  std::chrono::milliseconds quietCheck{15'000};  // how often the mark may move
  // How long a scan in progress may go on after a stop signal before it is
  // ended; the systemd unit's TimeoutStopSec leaves room for it.
  std::chrono::milliseconds stopGrace{20'000};
  fs::WatcherOptions watcher;  // e.g. how often unwatched folders are rescanned
};

// Returns whether a change of `path` means that a download is arriving, so
// that the engine may warm up before the file settles: a file in
// `downloadDir` (empty: none), or a browser's partial download anywhere
// (".part", ".crdownload", ".download", ".partial", ".opdownload"). A file of
// another folder is most often saved at once and judged without a warm-up.
bool ArrivingDownload(std::string_view path, std::string_view downloadDir);

// Runs the stage with the default options. Returns the exit status: 0 after
// the orderly shutdown, which happens after SIGTERM or SIGINT (when main has
// blocked them, see BlockStopSignals), or once the watcher's list of roots is
// empty (a root whose folder is missing stays listed).
int RunWatching(const std::vector<std::string>& scanDirList, const std::string& homeDir,
                const std::string& rootDir);

// Runs the stage with `options`.
int RunWatching(const std::vector<std::string>& scanDirList, const std::string& homeDir,
                const std::string& rootDir, WatchingOptions options);

}  // namespace vs::pipeline
