/*
 * Builds the engine that runs the scan command and, when options.chooseEngine is set, hands it to
 * a ChoosingEngine placed in front of it. The wrapper reaches the service through three callbacks:
 * warnings, notices and the count of waiting files. Two of them hold references into the shared
 * state.
 */
#include "pipeline/service_engine.h"

#include <cstdlib>
#include <utility>

#include "base/private_folder.h"
#include "engine/command_engine.h"
#include "engine/engine_choice.h"
#include "output/dated_line.h"
#include "output/notice.h"

namespace vs::pipeline {

std::shared_ptr<engine::ScanEngine> MakeServiceEngine(const ServiceEngineOptions& options, SharedState& state) {
  engine::CommandEngineOptions commandOptions{
      .nice = options.nice, .sudo = options.sudo, .gate = options.gate, .tempDir = options.tempDir};
  // Must be settled before the move below: afterwards commandOptions no longer holds dependable
  // values.
  if (commandOptions.tempDir.empty()) {
    commandOptions.tempDir = StateDir(std::getenv("XDG_STATE_HOME"), std::getenv("HOME")) + "/tmp";
  }
  auto command = std::make_shared<engine::CommandEngine>(std::move(commandOptions));
  // Without the choice, the engine-choice environment is not read and `state` stays unused.
  if (!options.chooseEngine) return command;
  engine::EngineChoiceOptions choice = engine::EngineChoiceFromEnvironment();
  // The engines' lines and notices are the service's own: dated lines on
  // standard error, and the setting notice through the desktop notices.
  choice.messages.warn = [](std::string_view text) { output::PrintDatedLine(text); };
  output::DesktopNotices& notices = state.notices;
  choice.messages.notify = [&notices](engine::EngineNotice notice, const std::string& text) {
    switch (notice) {
      case engine::EngineNotice::kSettingMissing:
        (void)notices.Send(output::Notice::kEngineSetting, text);
        break;
    }
  };
  settle::ChangeBook& book = state.changes;
  // The count is a callback, so it reflects the book at the time of the call, not at construction.
  return std::make_shared<engine::ChoosingEngine>(std::move(choice), std::move(command),
                                                  [&book](std::size_t atMost) { return settle::CountWaiting(book, atMost); });
}

}  // namespace vs::pipeline
