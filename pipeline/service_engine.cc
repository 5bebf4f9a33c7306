#include "pipeline/service_engine.h"

#include <cstdlib>
#include <utility>

#include "base/private_folder.h"
#include "engine/command_engine.h"
#include "engine/engine_choice.h"

namespace vs::pipeline {

std::shared_ptr<engine::ScanEngine> MakeServiceEngine(const ServiceEngineOptions& options, SharedState& state) {
  engine::CommandEngineOptions commandOptions{
      .nice = options.nice, .sudo = options.sudo, .gate = options.gate, .tempDir = options.tempDir};
  if (commandOptions.tempDir.empty()) {
    commandOptions.tempDir = StateDir(std::getenv("XDG_STATE_HOME"), std::getenv("HOME")) + "/tmp";
  }
  auto command = std::make_shared<engine::CommandEngine>(std::move(commandOptions));
  if (!options.chooseEngine) return command;
  engine::EngineChoiceOptions choice = engine::EngineChoiceFromEnvironment();
  output::DesktopNotices& notices = state.notices;
  choice.notify = [&notices](output::Notice notice, const std::string& text) { (void)notices.Send(notice, text); };
  settle::ChangeBook& book = state.changes;
  return std::make_shared<engine::ChoosingEngine>(std::move(choice), std::move(command),
                                                  [&book](std::size_t atMost) { return settle::CountWaiting(book, atMost); });
}

}  // namespace vs::pipeline
