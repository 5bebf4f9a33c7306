#include "pipeline/watching.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <set>

#include "base/private_folder.h"
#include "output/dated_line.h"
#include "pipeline/backlog.h"
#include "settle/change_signal.h"
#include "pipeline/pipeline.h"
#include "pipeline/quiet_mark.h"
#include "pipeline/service_status.h"
#include "base/state_file.h"
#include "pipeline/stop_signal.h"

namespace vs::pipeline {

namespace {

const char* signalName(int sig) { return sig == SIGINT ? "SIGINT" : "SIGTERM"; }

std::string watchLimitText(std::size_t folders, std::chrono::nanoseconds every) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(every).count();
  return std::to_string(folders) + (folders == 1 ? " folder is" : " folders are") +
         " not watched: the inotify watch limit is reached. Files there are scanned late, found by a "
         "look through those folders every " +
         std::to_string(seconds) + " s. Raise the limit with: sudo sysctl fs.inotify.max_user_watches=524288";
}

// Returns how many distinct folders of `paths` exist now.
std::size_t existingFolders(const std::vector<std::string>& paths) {
  std::size_t n = 0;
  for (const std::string& path : std::set<std::string>(paths.begin(), paths.end())) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ++n;
  }
  return n;
}

// Returns every path of hasFiles: the files that wait for their scan.
std::vector<std::string> waitingFiles(settle::ChangeBook& book) {
  std::vector<std::string> out;
  book.hasFiles().ForEach([&](const std::string& path, const std::uint64_t&) {
    out.push_back(path);
    return true;
  });
  return out;
}

// Tells the user of a backlog, once (BacklogWatch decides when), with the
// pace of the worker's latest files for the time left.
void tellBacklog(Pipeline& pipeline, const std::vector<std::string>& roots, std::size_t waiting) {
  Backlog backlog{.files = waiting, .folder = BusiestFolder(waitingFiles(pipeline.state().changes), roots)};
  if (const auto each = pipeline.worker().times().Typical()) {
    backlog.left = std::chrono::duration_cast<std::chrono::seconds>(*each * waiting);
  }
  output::PrintDatedLine(BacklogLine(backlog));
  (void)pipeline.state().notices.Send(output::Notice::kBacklog, BacklogBody(backlog), BacklogTitle(waiting));
}

}  // namespace

WatchPlan PlanWatching(const std::vector<std::string>& scanDirList, const std::string& homeDir) {
  WatchPlan plan;
  for (const std::string& dir : scanDirList) {
    Result<std::string> path = fs::JoinPath({homeDir, dir});
    if (!path) continue;  // e.g. an entry emptied by start-up's filter
    plan.paths.push_back(*path);
    if (plan.downloadDir.empty() && dir == "Downloads") {
      plan.downloadDir = *path;
      plan.firstDirs.push_back(*path);
    }
    // A browser writes these; folder arguments, cleaned at start, hold no dot.
    if (dir.starts_with(".config/")) plan.firstDirs.push_back(*path);
  }
  return plan;
}

bool ArrivingDownload(std::string_view path, std::string_view downloadDir) {
  static constexpr std::string_view kPartial[] = {".part", ".crdownload", ".download", ".partial", ".opdownload"};
  if (!downloadDir.empty() && path.size() > downloadDir.size() && path.starts_with(downloadDir) &&
      path[downloadDir.size()] == '/') {
    return true;
  }
  for (const std::string_view suffix : kPartial) {
    if (path.ends_with(suffix)) return true;
  }
  return false;
}

int RunWatching(const std::vector<std::string>& scanDirList, const std::string& homeDir,
                const std::string& rootDir) {
  WatchingOptions options;
  options.engine.chooseEngine = true;
  return RunWatching(scanDirList, homeDir, rootDir, std::move(options));
}

int RunWatching(const std::vector<std::string>& scanDirList, const std::string& homeDir,
                const std::string& rootDir, WatchingOptions options) {
  // JoinPath has no side effects, so the plan can be made before anything is
  // watched; the pipeline needs downloadDir from its start.
  const WatchPlan plan = PlanWatching(scanDirList, homeDir);
  const std::string stateDir =
      options.stateDir.empty() ? StateDir(std::getenv("XDG_STATE_HOME"), homeDir.c_str()) : options.stateDir;

  // The state folder is made below the home folder: only for one that exists.
  const bool keepMark = ::access(homeDir.c_str(), F_OK) == 0 || !options.stateDir.empty();

  // Raised by every change the tracker records and by the watch limit: the
  // status thread, made once watching has begun, wakes for it.
  settle::ChangeSignal changed;
  PipelineOptions pipelineOptions;
  pipelineOptions.downloadDir = plan.downloadDir;
  pipelineOptions.firstDirs = plan.firstDirs;
  pipelineOptions.changed = [&changed] { changed.Raise(); };
  pipelineOptions.notices.rootDir = rootDir;
  pipelineOptions.notices.command = options.notifySend;
  pipelineOptions.worker = std::move(options.worker);
  if (!pipelineOptions.worker.engine) {
    pipelineOptions.engine = [engine = options.engine](SharedState& state) { return MakeServiceEngine(engine, state); };
  }
  if (pipelineOptions.worker.roots.empty()) pipelineOptions.worker.roots = plan.paths;
  if (keepMark) pipelineOptions.worker.stateDir = stateDir;
  pipelineOptions.clock = options.clock;
  // Declared before the watcher, so it outlives it: destroying the watcher
  // waits for running callbacks, which call into the pipeline's tracker.
  Pipeline pipeline(std::move(pipelineOptions));

  // Everything the watcher's callbacks use is declared before the watcher,
  // so it outlives the event threads, which end when the watcher goes.
  // `changes` counts every change handed to the tracker; with the worker's
  // count of taken paths it tells the quiet keeper whether anything happened.
  std::atomic<std::uint64_t> changes{0};
  settle::Tracker& tracker = pipeline.tracker();
  const scan::ScanWorker& worker = pipeline.worker();
  const std::string downloadDir = plan.downloadDir;
  const auto onChange = [&tracker, &changes, &worker, &downloadDir](const std::string& path) {
    changes.fetch_add(1);
    tracker.OnFileChange(path);
    if (ArrivingDownload(path, downloadDir)) worker.WarmEngine();
  };
  // The watch limit is told once (a line and a notice) with the count after
  // every first walk, then in a line whenever later walks (a folder made, a
  // root that appeared) leave more folders out.
  std::atomic<std::size_t> toldFolders{0};
  const auto tellLimit = [&](std::size_t folders) {
    std::size_t told = toldFolders.load();
    do {
      if (folders <= told) return;
    } while (!toldFolders.compare_exchange_weak(told, folders));
    const std::string text = watchLimitText(folders, options.watcher.unwatchedRescanInterval);
    if (told != 0) {
      output::PrintDatedLine("now " + text);
      return;
    }
    output::PrintDatedLine(text);
    (void)pipeline.state().notices.Send(output::Notice::kWatchLimit, text);
    changed.Raise();
  };

  const std::shared_ptr<fs::FileWatcher> watcher = fs::Watcher(options.watcher);
  watcher->OnFileChange = [&onChange](const std::string& path, const std::string&) { onChange(path); };
  watcher->OnRemove = [&tracker](const std::string& path, const std::string&) {
    return tracker.OnRemove(path);
  };

  const std::int64_t watchedFrom = WallNanos();
  for (const std::string& path : plan.paths) {
    (void)watcher->WatchDir(path);  // a missing folder is attached when it appears
  }
  // Installed after the first walks, so that the count covers all of them.
  watcher->OnWatchLimit = tellLimit;
  tellLimit(watcher->Stats().unwatchedFolders);

  pipeline.Start();

  // Every root is watched (or waited for): ready. Declared after the watcher
  // and the pipeline, whose state its thread reads, so it ends before them.
  BacklogWatch backlogWatch;  // confined to the status thread
  ServiceStatus status(
      changed, {.facts =
                    [&] {
                      return StatusFacts{.folders = existingFolders(plan.paths),
                                         .unwatched = watcher->Stats().unwatchedFolders,
                                         .waiting = pipeline.state().changes.hasFiles().Size(),
                                         .scanning = pipeline.worker().Busy(),
                                         .engine = pipeline.worker().EngineName()};
                    },
                .progressing = [&] { return pipeline.MakesProgress(); },
                .sampled =
                    [&](const StatusFacts& facts) {
                      if (backlogWatch.Observe(facts.waiting, pipeline.worker().times().Count(), SteadyNanos())) {
                        tellBacklog(pipeline, plan.paths, facts.waiting);
                      }
                    }});

  // What changed since the folders were last seen quiet (a stop cut a scan
  // short, or the service was not running) goes to the settle stage. On the
  // first start nothing is recorded: the mark starts now. A mark that is
  // there but cannot be read says nothing of what was scanned: everything
  // is caught up, from the oldest point there is.
  std::optional<std::int64_t> mark;
  // What waited for a verdict at the last orderly stop, which the mark of
  // that stop does not cover; listed until the keeper next moves the mark.
  std::set<std::string> leftAtStop;
  std::atomic<bool> stopListKept{false};  // read and cleared by the keeper's thread
  if (keepMark) {
    Result<std::optional<std::int64_t>> loaded = LoadQuietMark(stateDir);
    if (loaded) {
      mark = *loaded;
    } else {
      output::PrintDatedLine("the quiet mark cannot be read (" + loaded.error().message() +
                     "): every file in the watched folders is scanned again");
      mark = kQuietMarginNanos;  // a catch-up from the start of time
    }
    if (Result<std::set<std::string>> left = LoadPathList(stateDir, kPendingFileName)) {
      leftAtStop = std::move(*left);
      stopListKept.store(!leftAtStop.empty());
    } else {
      output::PrintDatedLine("the files left waiting at the last stop cannot be read (" +
                             left.error().message() + "): every file in the watched folders is scanned again");
      mark = kQuietMarginNanos;
      stopListKept.store(true);
    }
  }
  if (mark) {
    for (const std::string& path : plan.paths) {
      fs::ForEachFileChangedSince(path, *mark - kQuietMarginNanos, onChange);
    }
  } else if (Status stored = keepMark ? StoreQuietMark(stateDir, watchedFrom) : Status(Ok()); !stored) {
    output::PrintDatedLine("cannot record the quiet mark: " + stored.error().message());
  }
  for (const std::string& path : leftAtStop) onChange(path);
  // Files a former run could not scan are owed a verdict however long ago
  // they changed.
  for (const std::string& path : pipeline.worker().OwedAtStart()) onChange(path);
  const auto activity = [&] { return changes.load() + pipeline.worker().Taken(); };
  std::atomic<bool> stopped{false};
  // When the watcher stopped taking events: every change seen before it is
  // judged or still waits once the pipeline is down. Written before
  // `stopped` is set, and read after the watcher's Wait has returned.
  std::atomic<std::int64_t> stoppedAt{0};
  // Kept through the shutdown below: a second signal stops at once.
  StopSignals signals(
      [&](int sig) {
        output::PrintDatedLine(std::string("stopping on ") + signalName(sig) +
                       ": no new scans; a scan in progress may take up to " +
                       std::to_string(options.stopGrace.count() / 1000) + " s (a second signal ends it now)");
        stoppedAt.store(WallNanos());
        stopped.store(true);
        (void)watcher->CloseWatcher("*", fs::CloseMode::kNow);
      },
      [&](int sig) {
        output::PrintDatedLine(std::string("second ") + signalName(sig) +
                       ": the scan in progress is ended now");
        pipeline.CancelScanNow();
      });
  {
    // A store that fails is said once; the mark then stays where it was,
    // which only makes the next catch-up longer.
    std::atomic<bool> toldStore{false};
    QuietKeeper keeper({.quiet = [&] { return pipeline.Quiet(); },
                        .activity = activity,
                        .store = [&](std::int64_t at) {
                          if (!keepMark) return;
                          if (Status stored = StoreQuietMark(stateDir, at); !stored) {
                            if (!toldStore.exchange(true)) {
                              output::PrintDatedLine("cannot record the quiet mark: " +
                                                     stored.error().message());
                            }
                            return;
                          }
                          // Everything handed over since the start is judged, the
                          // files left at the last stop included. A list that
                          // cannot go is tried again at the next store; left
                          // behind, it would only repeat those scans.
                          if (stopListKept.load() && RemoveStateFile(stateDir, kPendingFileName)) {
                            stopListKept.store(false);
                          }
                        }},
                       options.quietCheck, mark ? std::nullopt : std::optional<std::uint64_t>(activity()));

    if (options.started) options.started(*watcher);
    watcher->Wait();
  }
  status.Stopping();

  if (stopped.load()) {
    const bool finished = pipeline.ShutdownWithin(options.stopGrace);
    if (!finished) output::PrintDatedLine("the scan in progress was ended; it is done again at the next start");
    // An orderly stop keeps what this run did: the mark moves to the moment
    // the watcher closed, and what was not judged by then is listed beside
    // it (a scan cut short is owed already). Events still queued in the
    // kernel at the close are lost; the next start's margin covers them.
    if (keepMark) {
      std::set<std::string> pending = pipeline.worker().RetryingFiles();
      for (settle::StampMap* map : {&pipeline.state().changes.newFiles(), &pipeline.state().changes.hasFiles()}) {
        map->ForEach([&](const std::string& path, const std::uint64_t&) {
          pending.insert(path);
          return true;
        });
      }
      if (Status stored = StoreStopMark(stateDir, stoppedAt.load(), pending); !stored) {
        output::PrintDatedLine("cannot record the quiet mark at the stop (" + stored.error().message() +
                               "): files judged since the last mark are scanned again at the next start");
      }
    }
  } else {
    pipeline.Shutdown();
  }
  (void)watcher->CloseWatcher("*");
  return 0;
}

}  // namespace vs::pipeline
