// virusscand: starts the packages, runs the start-up sequence and hands the
// watch list to the watching stage, which keeps the process running.
#include <string>
#include <vector>

#include "daemon/quarantine.h"
#include "daemon/startup.h"
#if __has_include("daemon/watching.h")
#include "daemon/watching.h"
#endif
#if __has_include("startup/startup.h")
#include "startup/startup.h"
#endif

int main(int argc, char** argv) {
#if __has_include("startup/startup.h")
  vs::startup::StartPackages();
#endif
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const vs::daemon::StartupState state = vs::daemon::RunStartup(args, vs::daemon::kQuarantineDir);
#if __has_include("daemon/watching.h")
  return vs::daemon::RunWatching(state.scanDirList, state.homeDir, state.rootDir);
#else
  // Built without the watching stage: start-up is all there is to do.
  (void)state;
  return 0;
#endif
}
