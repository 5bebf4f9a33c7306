// The quarantine's set-up: the folder exists, only root controls it, and it
// and its parent carry their modes. The steps, in this order, stopping at
// the first that fails:
//   1. make /VirusScan and /VirusScan/quarantine (as mkdir -p), each owned
//      by root (a folder someone else owns is made root's; a link or a file
//      in the way is refused);
//   2. mode 0664 on /VirusScan: nobody but root may search it;
//   3. mode 2660 on the quarantine;
//   4. mode 2660 on every single-link regular file below it.
// No link is followed on the way or inside, and a file with another link
// keeps its mode (its other name may be anywhere).
#pragma once

#include <string>

#include "base/result.h"

namespace vs::gate {

// Runs the steps on `quarantineDir` (an absolute path of at least two
// components) and its parent. Fails with the step that failed and why
// (kInTheWay when a link or a file stands where a folder belongs).
Status SetUpQuarantine(const std::string& quarantineDir);

}  // namespace vs::gate
