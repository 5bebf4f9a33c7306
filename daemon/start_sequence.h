// The daemon's start-up sequence: the executable's folder, the home folder,
// the watch list from the six defaults, the command-line arguments and the
// extension folders under ~/.config, with the quarantine set-up between.
// Watching the list is left to the watching stage.
#pragma once

#include <string>
#include <vector>

#include "daemon/program_paths.h"

namespace vs::daemon {

// What start-up hands to the watching stage. Written once, read-only after.
struct StartupState {
  std::string rootDir;                   // folder of the executable; holds assets/
  std::string homeDir;                   // $HOME as given
  std::vector<std::string> scanDirList;  // relative to homeDir; may repeat
};

// Where start-up looks for what it checks; the defaults are the real ones.
struct StartupPlaces {
  std::string quarantineDir;
  std::string databaseDir;
  std::string sudo = "sudo";           // looked up in PATH
  std::string gate = gate_client::InstalledGatePath();
};

// Runs the start-up sequence: the executable's folder, the defaults, $HOME,
// the cleaned `args` (the command-line arguments after the program name),
// the quarantine set-up of `places.quarantineDir`, then the extension-folder
// discovery, which has ended when this returns. Tells on standard error, one
// dated line each, of every argument that cleaning changed or dropped and of a
// signature database in `places.databaseDir` that is missing or old. Exits
// the process through Fatal when the executable's path or $HOME is
// unavailable.
StartupState RunStartup(const std::vector<std::string>& args, const StartupPlaces& places);

}  // namespace vs::daemon
