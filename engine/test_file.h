// For tests and benchmarks that hand one named file to an engine: opens it
// as the scan worker does (read-only, no link followed, never blocking) and
// keeps the descriptor for as long as the engine may use it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <utility>

#include "base/unique_fd.h"
#include "engine/engine.h"

namespace vs::engine {

class TestFile {
 public:
  explicit TestFile(std::string path)
      : path_(std::move(path)), fd_(::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)) {
    if (fd_.valid() && (::fstat(fd_.get(), &opened_) != 0 || !S_ISREG(opened_.st_mode))) fd_.Reset();
  }
  // Whether it opened as a regular file, which the worker hands on.
  bool valid() const { return fd_.valid(); }
  FileToScan view() const { return {.path = path_, .fd = fd_.get(), .opened = opened_}; }

 private:
  std::string path_;
  UniqueFd fd_;
  struct stat opened_ {};
};

// Scans `path` with `engine` as the worker would; a file the worker would
// not hand on (gone, a link, no regular file) is skipped.
inline Outcome ScanPath(ScanEngine& engine, const std::string& path) {
  const TestFile file(path);
  if (!file.valid()) {
    Outcome skipped;
    skipped.verdict = Verdict::kSkipped;
    return skipped;
  }
  return engine.Scan(file.view());
}

}  // namespace vs::engine
