// Test fixtures for the start-up tests: an environment variable set for one
// scope, and a scratch home folder that extension discovery does not skip.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/temp_dir.h"
#include "gtest/gtest.h"

namespace vs::test_support {

using vs::TempDir;

// Sets (or, with nullopt, unsets) one environment variable for the life of
// the guard.
class EnvGuard {
 public:
  EnvGuard(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~EnvGuard() { set(old_); }

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

// Returns where a scratch home folder goes: discovery drops every path
// containing "/tmp/", so below the working folder (the build folder under
// ctest), or in /dev/shm (a tmpfs on Linux) when that lies below /tmp itself.
inline std::filesystem::path HomeParent() {
  const std::filesystem::path here = std::filesystem::current_path();
  return (here.string() + "/").find("/tmp/") == std::string::npos ? here : "/dev/shm";
}

// A fresh home folder, removed with everything in it at the end.
class TempHome : public TempDir {
 public:
  explicit TempHome(const std::string& prefix = "home") : TempDir("home_fixture_" + prefix, HomeParent()) {}
  bool usable() const { return str().find("/tmp/") == std::string::npos; }
  // Makes the folder `rel` (relative to the home) with its parents.
  void dir(const std::string& rel) const { std::filesystem::create_directories(path() / rel); }
};

#define SKIP_IF_UNDER_TMP(home)                                                      \
  if ((home).path().empty()) return; /* the failure is already recorded */          \
  if (!(home).usable()) {                                                            \
    GTEST_SKIP() << "run from a folder whose path has no /tmp/ in it: discovery "    \
                    "skips such paths, so a home below it would find nothing";       \
  }

}  // namespace vs::test_support
