// The folders the service watches: six defaults below the home folder and the
// folder names given on the command line, cleaned to plain names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vs::daemon {

// The folders watched when no argument is given, relative to the home folder.
inline constexpr std::string_view kDefaultScanDirs[] = {"Downloads", "Desktop", "Documents",
                                                        "Pictures",  "Videos",  "Music"};

// Returns `arg` with every character other than an ASCII letter, digit, "_"
// or "-" removed: "My Stuff/../x.y" gives "MyStuffxy".
std::string CleanArgument(std::string_view arg);

// Returns the defaults followed by each cleaned argument that is not empty,
// in order. Duplicates are kept.
std::vector<std::string> WatchListFrom(const std::vector<std::string>& args);

// Returns one line (without line feed) for each argument that cleaning
// changed or dropped, saying what was given and what is watched instead
// (below `homeDir`), so that a folder the user meant is never left unwatched
// in silence. Arguments kept as given get no line.
std::vector<std::string> ArgumentNotes(const std::vector<std::string>& args,
                                       std::string_view homeDir);

}  // namespace vs::daemon
