/*
 * Reads the link to the running executable, lists the install places, and picks one by comparing
 * folder prefixes before asking the file system; the answer is computed once per process.
 */
#include "gate/client/gate_path.h"

#include <filesystem>
#include <system_error>

namespace vs::gate_client {

Result<std::string> ExecutablePath() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(Error{ec, "readlink /proc/self/exe"});
  return exe.string();
}

std::vector<std::string> GateCandidates() {
  std::vector<std::string> candidates = {VS_GATE_PATH};
  constexpr char kPackaged[] = "/usr/lib/virusscan/virusscan-gate";
  if (candidates.front() != kPackaged) candidates.emplace_back(kPackaged);
  return candidates;
}

std::string GatePathFor(std::string_view exePath, const std::vector<std::string>& candidates) {
  // Keeps the trailing slash: "/usr/lib/virusscan/virusscand" gives "/usr/lib/virusscan/". Without
  // a slash, npos + 1 wraps to 0 and the empty folder matches no candidate.
  const std::string_view exeDir = exePath.substr(0, exePath.rfind('/') + 1);
  for (const std::string& c : candidates) {
    if (!exeDir.empty() && c.size() > exeDir.size() && std::string_view(c).substr(0, exeDir.size()) == exeDir &&
        c.find('/', exeDir.size()) == std::string::npos) {
      return c;
    }
  }
  for (const std::string& c : candidates) {
    std::error_code ec;
    if (std::filesystem::exists(c, ec)) return c;
  }
  return candidates.empty() ? std::string() : candidates.front();
}

std::string InstalledGatePath() {
  static const std::string path = [] {
    const Result<std::string> exe = ExecutablePath();
    // A failed readlink becomes an empty path, which leaves the choice to the existence checks.
    return GatePathFor(exe ? *exe : std::string(), GateCandidates());
  }();
  return path;
}

}  // namespace vs::gate_client
