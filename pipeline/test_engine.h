// For the pipeline's tests: the scan command engine with stand-ins for sudo
// and the gate, as the service would make it without a resident engine.
#pragma once

#include <memory>
#include <string>

#include "engine/command_engine.h"

namespace vs::pipeline {

inline std::shared_ptr<engine::ScanEngine> CommandEngineFor(const std::string& sudo, const std::string& gate) {
  return std::make_shared<engine::CommandEngine>(engine::CommandEngineOptions{.sudo = sudo, .gate = gate});
}

}  // namespace vs::pipeline
