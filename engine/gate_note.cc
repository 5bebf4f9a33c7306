#include "engine/gate_note.h"

namespace vs::engine {

std::optional<std::string> GateNote(GateAccess access, const std::string& gate) {
  if (access == GateAccess::kAllowed) return std::nullopt;
  const bool packaged = gate.starts_with("/usr/lib/virusscan/");
  const std::string remedy =
      packaged ? "join the group virusscan (sudo usermod --append --groups virusscan $USER), "
                 "then log out and in again"
               : "run bash scripts/start.sh from the source tree, which installs the gate and its "
                 "rules for you (README, section \"sudo rules\")";
  switch (access) {
    case GateAccess::kMissing:
      return "the scan gate " + gate + " is not installed, so every scan will fail: " +
             (packaged ? std::string("reinstall the package virusscan") : remedy);
    case GateAccess::kNotRoots:
      return "the scan gate " + gate + " (or a folder above it) is not root's alone, so the service "
             "will not use it and every scan will fail: install it owned by root, mode 0755, " +
             (packaged ? std::string("by reinstalling the package virusscan") : remedy);
    case GateAccess::kOldRules:
      return "the sudo rules of an earlier version are installed: they let any program of yours "
             "run clamscan as root with options of its own and no longer serve the service, so "
             "every scan will fail. Remove /etc/sudoers.d/virusscan and " + remedy;
    case GateAccess::kRefused:
    case GateAccess::kAllowed:
      break;
  }
  return "sudo refuses the scan gate " + gate + " without a password, so every scan will fail: " + remedy;
}

}  // namespace vs::engine
