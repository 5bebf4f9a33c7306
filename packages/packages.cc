/*
 * Starts the packages from a fixed table and logs each one that is complete. call_once lets a
 * single caller do the work while others that call meanwhile wait for it to finish. The log has
 * its own mutex, so it can be read during the start.
 */
#include "packages/packages.h"

#include <mutex>

#include "base/thread_annotations.h"
#include "regex/common/type_conv.h"
#include "regex/regex.h"
#include "regex/v2/common/type_conv.h"
#include "regex/v2/regex.h"
#include "scheduler/scheduler.h"
#include "textutil/textutil.h"

namespace vs::packages {
namespace {

struct Package {
  const char* name;
  void (*start)();
};

// The system's packages in start order.
constexpr Package kPackages[] = {
    {"regex/common", regex::common::StartPackage},
    {"regex/v2/common", regex::v2::common::StartPackage},
    {"scheduler", scheduler::StartPackage},
    {"regex", regex::StartPackage},
    {"regex/v2", regex::v2::StartPackage},
    {"textutil", textutil::StartPackage},
};

Mutex logMu;
std::vector<std::string> startLog VS_GUARDED_BY(logMu);

}  // namespace

void StartPackages() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const Package& p : kPackages) {
      p.start();  // returns once the package is complete
      // Locked only after start() has returned, so a slow package does not hold up StartLog.
      MutexLock lock(logMu);
      startLog.emplace_back(p.name);
    }
  });
}

std::vector<std::string> StartLog() {
  MutexLock lock(logMu);
  return startLog;
}

}  // namespace vs::packages
