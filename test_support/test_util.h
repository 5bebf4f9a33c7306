// Helpers for the pipeline's tests: polling with a deadline, scratch folders,
// and small recording stand-ins for outside commands.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/temp_dir.h"
#include "base/text.h"
#include "base/wait_until.h"

namespace vs::test_support {

using vs::WaitUntil;

using vs::TempDir;

// The summary clamscan ends its report with, for 0 and 1 infected files.
inline const std::string kSummary0 = "\n----------- SCAN SUMMARY -----------\nInfected files: 0\n";
inline const std::string kSummary1 = "\n----------- SCAN SUMMARY -----------\nInfected files: 1\n";

inline void WriteFile(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  ::chmod(path.c_str(), mode);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Returns the NUL-terminated records of `path` (one per argument).
inline std::vector<std::string> ReadArgs(const std::string& path) {
  const std::string all = ReadFile(path);
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i] == '\0') {
      out.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

inline constexpr char kEndOfCall[] = "<end of call>";

// Writes an executable shell script that appends each of its arguments,
// NUL-terminated, and then kEndOfCall to `log`, and then runs `rest` (more
// shell lines, with the arguments still in "$@").
inline std::string WriteRecorder(const std::string& path, const std::string& log,
                                 const std::string& rest = "") {
  WriteFile(path,
            "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\" >> '" + log +
                "'; done\nprintf '%s\\0' '" + kEndOfCall + "' >> '" + log + "'\n" + rest,
            0755);
  return path;
}

// Returns the argument lists of the calls a recorder logged, in order.
inline std::vector<std::vector<std::string>> ReadCalls(const std::string& log) {
  std::vector<std::vector<std::string>> calls(1);
  for (std::string& arg : ReadArgs(log)) {
    if (arg == kEndOfCall) {
      calls.emplace_back();
    } else {
      calls.back().push_back(std::move(arg));
    }
  }
  calls.pop_back();
  return calls;
}

// Writes `dbDir`/marker.ndb: one signature, Test.Marker, for the text `marker`.
inline void WriteMarkerDatabase(const std::string& dbDir, const std::string& marker) {
  WriteFile(dbDir + "/marker.ndb", "Test.Marker:0:*:" + HexEncode(marker) + "\n");
}

// Writes `dir`/clamscan, the real clamscan with the database of `dbDir`
// (the system's database folder is not the test's to fill), with `before`
// as shell lines run first (say, limits for the scanner alone).
inline std::string WriteScannerStandIn(const std::string& dir, const std::string& dbDir,
                                       const std::string& before = "") {
  WriteFile(dir + "/clamscan", "#!/bin/sh\n" + before + "\nexec /usr/bin/clamscan -d '" + dbDir + "' \"$@\"\n",
            0755);
  return dir + "/clamscan";
}

// Writes stand-ins for sudo and the root gate as `dir`/sudo and `dir`/gate:
// sudo drops "-n", logs its arguments to `dir`/sudo.log and runs the rest;
// the gate moves by rename into `quarantineDir`, printing the gate's line.
// The service trusts only a gate of root's: as another user the gate is
// refused. The real gate is tested with real sudo in the sandbox.
inline void WriteGateStandIns(const std::string& dir, const std::string& quarantineDir) {
  WriteRecorder(dir + "/sudo", dir + "/sudo.log", "shift\nexec \"$@\"\n");
  WriteFile(dir + "/gate",
            "#!/bin/sh\ncase $1 in\n"
            "move) d='" + quarantineDir +
                "'/$(basename \"$2\"); mv -n \"$2\" \"$d\" && echo \"moved to '$d'\" ;;\n"
                "esac\n",
            0755);
}

}  // namespace vs::test_support
