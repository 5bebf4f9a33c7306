// Which engines judge the service's files, put together in one place: the
// scan command (clamscan as the user; moves through sudo and the gate) and,
// in front of it when
// chosen, the resident engines (ChoosingEngine). The scan worker itself knows
// only the engine seam.
#pragma once

#include <memory>
#include <string>

#include "engine/engine.h"
#include "gate/client/gate_path.h"
#include "pipeline/shared_state.h"

namespace vs::pipeline {

struct ServiceEngineOptions {
  std::string nice = "/usr/bin/nice";  // runs the scanner
  std::string sudo = "sudo";           // looked up in PATH, for the gate
  std::string gate = gate_client::InstalledGatePath();  // run through sudo by a fixed path
  // The scanner's private temporary folder; empty: "tmp" in the state folder.
  std::string tempDir;
  // Put a resident clamd in front of the scan command when there is one or
  // a backlog makes one pay (set up from the environment).
  bool chooseEngine = false;
};

// Makes the engine for a pipeline whose shared state is `state`: a chosen
// engine counts the waiting files of its change book and sends its warnings
// through its notices, so `state` must outlive the engine.
std::shared_ptr<engine::ScanEngine> MakeServiceEngine(const ServiceEngineOptions& options, SharedState& state);

}  // namespace vs::pipeline
