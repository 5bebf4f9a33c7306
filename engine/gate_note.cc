/*
 * Turns the result of an access check on the quarantine gate into one message, or into nothing
 * when access is allowed. The gate's path picks the remedy and the access value picks the wording.
 * Each message also states the effect on scans.
 */
#include "engine/gate_note.h"

namespace vs::engine {

using gate_client::GateAccess;

std::optional<std::string> GateNote(const gate_client::AccessCheck& check, const std::string& gate) {
  if (check.access == GateAccess::kAllowed) return std::nullopt;
  // The slash after "virusscan" and the match from the start matter:
  // /usr/local/lib/virusscan/virusscan-gate does not match and gets the source-tree remedy.
  const bool packaged = gate.starts_with("/usr/lib/virusscan/");
  // Both texts begin with a lower-case verb and have no full stop, because they are spliced in
  // after a colon or after "and".
  const std::string remedy =
      packaged ? "join the group virusscan (sudo usermod --append --groups virusscan $USER), "
                 "then log out and in again"
               : "run bash scripts/start.sh from the source tree, which installs the gate and its "
                 "rules for you (README, section \"sudo rules\")";
  const std::string effect = "files are still scanned, but a detected file cannot be moved into the quarantine";
  switch (check.access) {
    case GateAccess::kMissing:
      return "the quarantine gate " + gate + " is not installed, so " + effect + ": " +
             (packaged ? std::string("reinstall the package virusscan") : remedy);
    case GateAccess::kNotRoots:
      return "the quarantine gate " + gate + " (or a folder above it) is not root's alone, so the service "
             "will not run it and " + effect + ": install it owned by root, mode 0755, " +
             (packaged ? std::string("by reinstalling the package virusscan") : remedy);
    case GateAccess::kOldRules:
      return "the sudo rules of an earlier version are installed: they let any program of yours "
             "run clamscan as root with options of its own and no longer serve the service, so " + effect +
             ". Remove /etc/sudoers.d/virusscan and " + remedy;
    // A refusal leaves the switch for the text below; kAllowed has already returned above.
    case GateAccess::kRefused:
    case GateAccess::kAllowed:
      break;
  }
  const std::string said = check.sudoSaid.empty() ? std::string() : " (sudo says: " + check.sudoSaid + ")";
  return "sudo refuses the quarantine gate " + gate + " without a password" + said + ", so " + effect + ": " +
         remedy;
}

}  // namespace vs::engine
