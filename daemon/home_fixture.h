// Test fixtures for the start-up tests: an environment variable set for one
// scope, and a scratch home folder that extension discovery does not skip.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "gtest/gtest.h"

namespace vs::daemon::testing {

// Sets (or, with nullopt, unsets) one environment variable for the life of
// the guard.
class EnvGuard {
 public:
  EnvGuard(const char* name, std::optional<std::string> value) : name_(name) {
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

// A fresh home folder, removed with everything in it at the end. Discovery
// drops every path containing "/tmp/", so the home is made below the working
// folder (the build folder under ctest) rather than below /tmp, or in
// /dev/shm (a tmpfs on Linux) when the working folder itself lies below /tmp.
class TempHome {
 public:
  explicit TempHome(const std::string& prefix = "home") {
    const std::string name = "home_fixture_" + prefix + ".XXXXXX";
    std::string tmpl = (std::filesystem::current_path() / name).string();
    if (tmpl.find("/tmp/") != std::string::npos) tmpl = (std::filesystem::path("/dev/shm") / name).string();
    if (const char* made = ::mkdtemp(tmpl.data())) {
      path_ = made;
    } else {
      ADD_FAILURE() << "mkdtemp " << tmpl << ": " << std::strerror(errno);
      return;
    }
  }
  ~TempHome() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  bool usable() const { return str().find("/tmp/") == std::string::npos; }
  // Makes the folder `rel` (relative to the home) with its parents.
  void dir(const std::string& rel) const { std::filesystem::create_directories(path_ / rel); }

 private:
  std::filesystem::path path_;
};

#define SKIP_IF_UNDER_TMP(home)                                                      \
  if ((home).path().empty()) return; /* the failure is already recorded */          \
  if (!(home).usable()) {                                                            \
    GTEST_SKIP() << "run from a folder whose path has no /tmp/ in it: discovery "    \
                    "skips such paths, so a home below it would find nothing";       \
  }

}  // namespace vs::daemon::testing
