#include "engine/gate_note.h"

#include <string>

#include "gtest/gtest.h"

namespace vs::engine {
namespace {

struct NoteCase {
  const char* name;
  GateAccess access;
  const char* gate;
  const char* starts;  // nullptr: no line
  const char* remedy;
};

TEST(GateNote, SaysWhatIsMissingForTheKindOfInstall) {
  constexpr char kPackaged[] = "/usr/lib/virusscan/virusscan-gate";
  constexpr char kSource[] = "/usr/local/lib/virusscan/virusscan-gate";
  const NoteCase cases[] = {
      {"allowed", GateAccess::kAllowed, kPackaged, nullptr, nullptr},
      {"package_not_in_group", GateAccess::kRefused, kPackaged,
       "sudo refuses the scan gate /usr/lib/virusscan/virusscan-gate", "log out and in again"},
      {"source_without_rules", GateAccess::kRefused, kSource, "sudo refuses the scan gate", "scripts/start.sh"},
      {"source_without_gate", GateAccess::kMissing, kSource,
       "the scan gate /usr/local/lib/virusscan/virusscan-gate is not installed", "scripts/start.sh"},
      {"package_without_gate", GateAccess::kMissing, kPackaged, "the scan gate", "reinstall the package"},
      {"not_roots", GateAccess::kNotRoots, kSource, "the scan gate /usr/local/lib/virusscan/virusscan-gate (or",
       "owned by root"},
      {"old_rules", GateAccess::kOldRules, kSource, "the sudo rules of an earlier version",
       "Remove /etc/sudoers.d/virusscan"},
  };
  for (const NoteCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> note = GateNote(c.access, c.gate);
    ASSERT_EQ(note.has_value(), c.starts != nullptr);
    if (!note) continue;
    EXPECT_TRUE(note->starts_with(c.starts)) << *note;
    EXPECT_NE(note->find(c.remedy), std::string::npos) << *note;
    EXPECT_NE(note->find("every scan will fail"), std::string::npos) << *note;
    // The package has no source tree to point at.
    if (std::string(c.gate) == kPackaged) { EXPECT_EQ(note->find("scripts/"), std::string::npos) << *note; }
  }
}

}  // namespace
}  // namespace vs::engine
