// Test support: a real clamd of the test's own, started in the foreground
// with a configuration and a one-line signature database in a fresh
// temporary folder, never the system's service or database.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "clamd/clamd.h"
#include "process/process.h"

namespace vs::clamd::testing {

// The harmless text the test database detects, and the name it reports.
inline constexpr char kMarker[] = "virusscan clamd test marker 3b8e47";
inline constexpr char kMarkerSignature[] = "VsTest.Marker.UNOFFICIAL";

// Returns a fresh folder below the temporary folder (TMPDIR or /tmp).
std::string MakeTempDir();

// Writes the one-line .ndb database that detects kMarker into `dir`.
void WriteMarkerDatabase(const std::string& dir);

// Returns a TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t FreePort();

struct TestEngineOptions {
  bool tcp = false;            // also listen on 127.0.0.1
  std::string extraConfig{};   // further clamd.conf lines
  std::string copyDatabaseFrom{};  // also load the signature files of this folder
};

// Thread safety: confined.
class TestEngine {
 public:
  // Starts clamd and waits until it answers PING; ok() tells whether it did.
  explicit TestEngine(const TestEngineOptions& options = {});
  ~TestEngine();
  TestEngine(const TestEngine&) = delete;
  TestEngine& operator=(const TestEngine&) = delete;

  bool ok() const { return ready_; }
  const std::string& failure() const { return failure_; }
  const std::string& dir() const { return dir_; }
  std::string configFile() const { return dir_ + "/clamd.conf"; }
  Address local() const { return {.path = dir_ + "/clamd.sock"}; }
  Address tcp() const { return {.host = "127.0.0.1", .port = port_}; }
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  // Kills the engine at once and reaps it.
  void Kill();

 private:
  std::string dir_;
  std::uint16_t port_ = 0;
  std::optional<process::Child> child_;
  bool ready_ = false;
  std::string failure_;
};

}  // namespace vs::clamd::testing
