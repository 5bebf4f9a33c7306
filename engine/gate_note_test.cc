/*
 * Checks the message for each kind of access against packaged and source gate paths, then the
 * quoting of sudo's own words. The first test walks a table, matching the start of each message, a
 * piece of its remedy and the shared effect. The second passes a refusal with text from sudo,
 * which the table leaves empty.
 */
#include "engine/gate_note.h"

#include <string>

#include "gtest/gtest.h"

namespace vs::engine {
namespace {

using gate_client::GateAccess;

struct NoteCase {
  const char* name;
  GateAccess access;
  const char* gate;
  const char* starts;  // nullptr: no line
  // Searched for anywhere in the message; not read when no message is expected, so it may be null
  // then.
  const char* remedy;
};

TEST(GateNote, SaysWhatIsMissingForTheKindOfInstall) {
  constexpr char kPackaged[] = "/usr/lib/virusscan/virusscan-gate";
  constexpr char kSource[] = "/usr/local/lib/virusscan/virusscan-gate";
  const NoteCase cases[] = {
      {"allowed", GateAccess::kAllowed, kPackaged, nullptr, nullptr},
      {"package_not_in_group", GateAccess::kRefused, kPackaged,
       "sudo refuses the quarantine gate /usr/lib/virusscan/virusscan-gate", "log out and in again"},
      {"source_without_rules", GateAccess::kRefused, kSource, "sudo refuses the quarantine gate", "scripts/start.sh"},
      {"source_without_gate", GateAccess::kMissing, kSource,
       "the quarantine gate /usr/local/lib/virusscan/virusscan-gate is not installed", "scripts/start.sh"},
      {"package_without_gate", GateAccess::kMissing, kPackaged, "the quarantine gate", "reinstall the package"},
      {"not_roots", GateAccess::kNotRoots, kSource, "the quarantine gate /usr/local/lib/virusscan/virusscan-gate (or",
       "owned by root"},
      {"old_rules", GateAccess::kOldRules, kSource, "the sudo rules of an earlier version",
       "Remove /etc/sudoers.d/virusscan"},
  };
  for (const NoteCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty second field means no "(sudo says: ...)" part in the refusal rows.
    const std::optional<std::string> note = GateNote({c.access, ""}, c.gate);
    // Must be fatal: past it, a message implies that starts is not null, which the checks below
    // rely on.
    ASSERT_EQ(note.has_value(), c.starts != nullptr);
    if (!note) continue;
    EXPECT_TRUE(note->starts_with(c.starts)) << *note;
    EXPECT_NE(note->find(c.remedy), std::string::npos) << *note;
    EXPECT_NE(note->find("files are still scanned, but a detected file cannot be moved"), std::string::npos)
        << *note;
    // The package has no source tree to point at.
    if (std::string(c.gate) == kPackaged) { EXPECT_EQ(note->find("scripts/"), std::string::npos) << *note; }
  }
}

TEST(GateNote, QuotesSudosOwnRefusal) {
  const std::optional<std::string> note =
      GateNote({GateAccess::kRefused, "sudo: The \"no new privileges\" flag is set, which prevents sudo from running as root."},
               "/usr/local/lib/virusscan/virusscan-gate");
  // Stops the test before an empty optional would be dereferenced.
  ASSERT_TRUE(note.has_value());
  // Sudo's own "sudo:" prefix stays inside the quote, hence the repeated word.
  EXPECT_NE(note->find("(sudo says: sudo: The \"no new privileges\" flag is set"), std::string::npos) << *note;
}

}  // namespace
}  // namespace vs::engine
