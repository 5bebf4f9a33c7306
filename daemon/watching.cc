#include "daemon/watching.h"

#include "daemon/pipeline.h"

namespace vs::daemon {

WatchPlan PlanWatching(const std::vector<std::string>& scanDirList, const std::string& homeDir) {
  WatchPlan plan;
  for (const std::string& dir : scanDirList) {
    Result<std::string> path = fs::JoinPath({homeDir, dir});
    if (!path) continue;  // e.g. an entry emptied by start-up's filter
    plan.paths.push_back(*path);
    if (plan.downloadDir.empty() && dir == "Downloads") plan.downloadDir = *path;
  }
  return plan;
}

int RunWatching(const std::vector<std::string>& scanDirList, const std::string& homeDir,
                const std::string& rootDir) {
  WatchingOptions options;
  options.worker.chooseEngine = true;
  return RunWatching(scanDirList, homeDir, rootDir, std::move(options));
}

int RunWatching(const std::vector<std::string>& scanDirList, const std::string& homeDir,
                const std::string& rootDir, WatchingOptions options) {
  // JoinPath has no side effects, so the plan can be made before anything is
  // watched; the pipeline needs downloadDir from its start.
  const WatchPlan plan = PlanWatching(scanDirList, homeDir);

  PipelineOptions pipelineOptions;
  pipelineOptions.downloadDir = plan.downloadDir;
  pipelineOptions.notices.rootDir = rootDir;
  pipelineOptions.notices.command = options.notifySend;
  pipelineOptions.worker = std::move(options.worker);
  if (pipelineOptions.worker.roots.empty()) pipelineOptions.worker.roots = plan.paths;
  pipelineOptions.clock = options.clock;
  // Declared before the watcher, so it outlives it: destroying the watcher
  // waits for running callbacks, which call into the pipeline's tracker.
  Pipeline pipeline(std::move(pipelineOptions));

  const std::shared_ptr<fs::FileWatcher> watcher = fs::Watcher();
  Tracker& tracker = pipeline.tracker();
  watcher->OnFileChange = [&tracker](const std::string& path, const std::string&) {
    tracker.OnFileChange(path);
  };
  watcher->OnRemove = [&tracker](const std::string& path, const std::string&) {
    return tracker.OnRemove(path);
  };
  for (const std::string& path : plan.paths) {
    (void)watcher->WatchDir(path);  // a missing folder stays listed; not reported
  }

  pipeline.Start();
  if (options.started) options.started(*watcher);
  watcher->Wait();

  pipeline.Shutdown();
  (void)watcher->CloseWatcher("*");
  return 0;
}

}  // namespace vs::daemon
