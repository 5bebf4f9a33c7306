// For the scan and pipeline tests: the scan command engine with stand-ins for the
// scanner (in place of nice, which runs it) and for sudo, as the service
// would make it without a resident engine.
#pragma once

#include <unistd.h>

#include <memory>
#include <string>

#include "engine/command_engine.h"

namespace vs::scan {

// Returns the engine whose scanner and sudo are both the stand-in `scanner`
// (its third argument tells them apart: "move" for the gate's move). A gate
// of "/gate" stands for a root-owned file that the stand-in never runs, so
// that the engine trusts it.
inline std::shared_ptr<engine::ScanEngine> CommandEngineFor(const std::string& scanner, const std::string& gate) {
  return std::make_shared<engine::CommandEngine>(engine::CommandEngineOptions{
      .nice = scanner,
      .sudo = scanner,
      .gate = gate == "/gate" ? std::string("/usr/bin/true") : gate,
      .tempDir = "/tmp/vs-test-scantmp-" + std::to_string(::getuid())});
}

}  // namespace vs::scan
