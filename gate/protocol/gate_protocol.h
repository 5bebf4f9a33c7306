// What the service and the root gate (virusscan-gate) agree on: the action
// words, the fixed paths, the lines the gate prints when it succeeds and the
// exit statuses of its refusals. Header-only, so the service knows the gate's
// words without linking any of the gate's code.
#pragma once

#include <string_view>

namespace vs::gate {

// The folder that holds the quarantine, and the quarantine itself.
inline constexpr char kVirusScanDir[] = "/VirusScan";
inline constexpr char kQuarantineDir[] = "/VirusScan/quarantine";

// The action words:
//   setup              the quarantine folder, root's, with its modes
//   move PATH          PATH, held open on standard input, into the quarantine
//   restore NAME DEST  the caller's own quarantined NAME back, as a new DEST
inline constexpr std::string_view kSetupWord = "setup";
inline constexpr std::string_view kMoveWord = "move";
inline constexpr std::string_view kRestoreWord = "restore";

// The one line on standard output of a move and of a restore that
// succeeded: the prefix, the path, "'" and a line feed.
inline constexpr std::string_view kMovedTo = "moved to '";
inline constexpr std::string_view kRestoredTo = "restored to '";

// The exit statuses of the gate's refusals, each with one line on standard
// error that starts with "virusscan-gate: ". Nothing was changed by a
// refused request.
enum class Refusal {
  kUsage = 64,          // not one known action word with the arguments it takes
  kBadPath = 65,        // empty, relative, over-long, or naming no file in a folder
  kCannotOpen = 66,     // the caller could not open the file (or its folder)
  kNotRegular = 67,     // a symbolic link, or not a regular file
  kChanged = 68,        // not the file that was judged (standard input), or renamed meanwhile
  kNotRemovable = 69,   // the caller could not remove it, or it has other links
  kNoCaller = 70,       // not run as root through sudo by a known user
  kSystem = 71,         // a system call failed (quarantine missing, disk full)
  kNotYours = 72,       // restore: the quarantined file belongs to someone else
  kInTheWay = 73,       // setup: /VirusScan or the quarantine is a link or not a folder
};

inline constexpr int kFirstRefusal = static_cast<int>(Refusal::kUsage);
inline constexpr int kLastRefusal = static_cast<int>(Refusal::kInTheWay);

// Returns whether `status` is one of the gate's refusals.
constexpr bool IsRefusal(int status) { return status >= kFirstRefusal && status <= kLastRefusal; }

}  // namespace vs::gate
