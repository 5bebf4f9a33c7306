/*
 * Builds the watching stage's state in one pass, with both fatal checks ahead of the quarantine
 * set-up, so a start that fails on either never runs it.
 */
#include "daemon/start_sequence.h"

#include <cstdlib>
#include <ctime>

#include "daemon/extension_folders.h"
#include "daemon/program_paths.h"
#include "daemon/watch_list.h"
#include "engine/signature_database.h"
#include "gate/client/gate_setup.h"
#include "output/dated_line.h"
#include "output/fatal.h"

namespace vs::daemon {

StartupState RunStartup(const std::vector<std::string>& args, const StartupPlaces& places) {
  StartupState state;
  const Result<std::string> exe = gate_client::ExecutablePath();
  if (!exe) output::Fatal(exe.error().message());
  state.rootDir = RootDirFrom(*exe);
  const Result<std::string> home = HomeDir(std::getenv("HOME"));
  if (!home) output::Fatal(home.error().message());
  state.homeDir = *home;
  state.scanDirList = WatchListFrom(args);
  // Needs homeDir, since a note gives the full watched path: "My Stuff/../x.y" is reported as
  // homeDir plus "/MyStuffxy".
  for (const std::string& note : ArgumentNotes(args, state.homeDir)) output::PrintDatedLine(note);
  (void)gate_client::SetUpQuarantine(places.quarantineDir, places.sudo, places.gate);  // its outcome changes nothing here
  if (const std::optional<std::string> note = engine::DatabaseNote(
          engine::NewestDatabaseTime(places.databaseDir), std::time(nullptr), places.databaseDir)) {
    output::PrintDatedLine(*note);
  }
  // Must follow the quarantine set-up, so that a quarantine folder it creates under .config with a
  // matching name is found too. These entries skip argument cleaning and keep their slashes and
  // dots, as in ".config/app/Extensions".
  for (std::string& dir : DiscoverExtensionFolders(state.homeDir)) {
    state.scanDirList.push_back(std::move(dir));
  }
  return state;
}

}  // namespace vs::daemon
