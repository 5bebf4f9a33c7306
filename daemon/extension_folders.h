// Finds the browsers' and editors' extension folders under ~/.config, which
// the service watches beside the default folders.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vs::daemon {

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

}  // namespace vs::daemon
