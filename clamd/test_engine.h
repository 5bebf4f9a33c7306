// Test support: a real clamd of the test's own, started in the foreground
// with a configuration and a one-line signature database in a fresh
// temporary folder, never the system's service or database.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "clamd/clamd.h"
#include "process/process.h"

namespace vs::clamd::testing {

// The harmless text the test database detects, and the name it reports.
inline constexpr char kMarker[] = "virusscan clamd test marker 3b8e47";
inline constexpr char kMarkerSignature[] = "VsTest.Marker.UNOFFICIAL";

// Returns a fresh folder below the temporary folder (TMPDIR or /tmp).
std::string MakeTempDir();

// Returns why kClamdProgram cannot be run and what to install, or "" when
// it can: a test that needs a real clamd asserts it is "" and so says why it
// cannot run.
std::string ClamdMissing();

// Writes the one-line .ndb database that detects kMarker into `dir`.
void WriteMarkerDatabase(const std::string& dir);

// Writes a versioned daily database, daily.cud, into `dir`: `ndb` (lines of
// a .ndb file) as daily number `number`, built by sigtool as an unsigned
// database (clamd loads it and names the number in VERSION; a hand-made
// .cld is refused, since its daily.info would need ClamAV's signature).
Status WriteVersionedDatabase(const std::string& dir, std::uint32_t number, const std::string& ndb);

// Returns the .ndb line that detects `text` under `name`.
std::string NdbLine(const std::string& name, const std::string& text);

// Returns a TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t FreePort();

// One member of a test archive: `size` bytes of padding ending in `tail`.
struct ZipMember {
  std::string name;
  std::uint64_t size;
  std::string tail;
};

// Writes a deflated zip archive of `members` at `path` (with python3).
Status WriteZip(const std::string& path, const std::vector<ZipMember>& members);

struct TestEngineOptions {
  bool tcp = false;            // also listen on 127.0.0.1
  // Start from the values of Debian's shipped /etc/clamav/clamd.conf (1.4.6):
  // MaxFileSize 25M, MaxScanSize 100M, StreamMaxLength 25M, MaxFiles 10000,
  // MaxRecursion 16, and no AlertExceedsMax.
  bool debian = false;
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
