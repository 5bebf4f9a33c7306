// The daemon's start-up: the executable's folder, the home folder, the watch
// list from the six defaults, the command-line arguments and the extension
// folders that `find` reports under ~/.config, and the fatal message for a
// start that cannot go on. Watching the list is left to the watching stage.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vs::daemon {

// The folders watched when no argument is given, relative to the home folder.
inline constexpr std::string_view kDefaultScanDirs[] = {"Downloads", "Desktop", "Documents",
                                                        "Pictures",  "Videos",  "Music"};

// What start-up hands to the watching stage. Written once, read-only after.
struct StartupState {
  std::string rootDir;                   // folder of the executable; holds assets/
  std::string homeDir;                   // $HOME as given
  std::vector<std::string> scanDirList;  // relative to homeDir; may repeat
};

// Runs the start-up sequence: the executable's folder, the defaults, $HOME,
// the cleaned `args` (the command-line arguments after the program name),
// the quarantine set-up of `quarantineDir`, then the extension-folder
// discovery, which has ended when this returns. Exits the process through
// Fatal when the executable's path or $HOME is unavailable.
StartupState RunStartup(const std::vector<std::string>& args, const std::string& quarantineDir);

// Returns the absolute path of the running executable (/proc/self/exe).
Result<std::string> ExecutablePath();

// Returns `exePath` without its last component and the slash before it, when
// that component is made only of ASCII letters, digits, "_", "-" and "."
// ("/opt/scan/daemon" gives "/opt/scan", "/daemon" gives ""); otherwise
// returns `exePath` unchanged.
std::string RootDirFrom(std::string_view exePath);

// Returns the home folder from the value of $HOME (`env` is null when unset).
// Fails with "$HOME is not defined" when it is unset or empty.
Result<std::string> HomeDir(const char* env);

// Returns `arg` with every character other than an ASCII letter, digit, "_"
// or "-" removed: "My Stuff/../x.y" gives "MyStuffxy".
std::string CleanArgument(std::string_view arg);

// Returns the defaults followed by each cleaned argument that is not empty,
// in order. Duplicates are kept.
std::vector<std::string> WatchListFrom(const std::vector<std::string>& args);

// Collects the lines of a byte stream that arrives in pieces of any size. A
// line cut by a piece boundary comes out whole, once its end arrives.
// Thread safety: confined to the one reader that feeds it.
class LineSplitter {
 public:
  // Appends `bytes` and returns every line it completed, each without its
  // line feed.
  std::vector<std::string> Feed(std::string_view bytes);
  // Returns the bytes after the last line feed, the stream's unterminated last
  // line, or nothing when there are none. Call once, at the end of the stream.
  std::optional<std::string> Finish();

 private:
  std::string pending_;
};

// Returns the watch-list entry for one line of `find` output: the path with
// `homeDir` and the slash after it cut off. Returns nothing for a path that
// contains "/tmp/", that does not begin with `homeDir` + "/", or that names
// nothing below it.
std::optional<std::string> ExtensionEntry(std::string_view line, std::string_view homeDir);

// Reads `fd` to its end in reads of at most 1024 bytes and returns the
// entries of its lines (ExtensionEntry) in the order read. Does not close fd.
std::vector<std::string> ReadExtensionEntries(int fd, std::string_view homeDir);

// Runs `find homeDir/.config -type d -name *xtensions` and returns the found
// folders relative to `homeDir`, once find has ended. A find that cannot be
// started or that fails adds what it printed, possibly nothing.
std::vector<std::string> DiscoverExtensionFolders(const std::string& homeDir);

// Returns "YYYY/MM/DD HH:MM:SS text" with `now` in local time.
std::string FatalLine(std::string_view text, std::time_t now);

// Writes FatalLine(text, now) and a line feed to standard error and ends the
// process with exit status 1, without running exit handlers: nothing of the
// daemon has started that would need them.
[[noreturn]] void Fatal(std::string_view text);

}  // namespace vs::daemon
