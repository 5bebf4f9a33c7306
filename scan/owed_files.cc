#include "scan/owed_files.h"

#include <cerrno>
#include <fstream>
#include <sstream>

#include "output/report_escape.h"
#include "output/report_unescape.h"
#include "base/state_file.h"

namespace vs::scan {

Result<std::set<std::string>> LoadOwed(const std::string& stateDir) {
  const std::string path = stateDir + "/" + kOwedFileName;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return std::set<std::string>();
    return Fail(ErrnoError("read " + path));
  }
  std::set<std::string> paths;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) paths.insert(output::UnescapeReport(line));
  }
  return paths;
}

Status StoreOwed(const std::string& stateDir, const std::set<std::string>& paths) {
  std::string text;
  for (const std::string& path : paths) text += output::EscapeForReport(path) + "\n";
  return WriteStateFile(stateDir, kOwedFileName, text);
}

}  // namespace vs::scan
