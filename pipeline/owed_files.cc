/*
 * Binds the general path-list load and store to one file name, so owed paths share the pending
 * list's format.
 */
#include "pipeline/owed_files.h"

#include "pipeline/state_file.h"

namespace vs::pipeline {

Result<std::set<std::string>> LoadOwed(const std::string& stateDir) { return LoadPathList(stateDir, kOwedFileName); }

Status StoreOwed(const std::string& stateDir, const std::set<std::string>& paths) {
  return StorePathList(stateDir, kOwedFileName, paths);
}

}  // namespace vs::pipeline
