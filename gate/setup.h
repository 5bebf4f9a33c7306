// The quarantine's set-up: the folder exists, and it and its parent carry
// their modes. Four steps in a fixed order, stopping at the first that fails:
//   1. make /VirusScan and /VirusScan/quarantine (as mkdir -p);
//   2. mode 0664 on /VirusScan: nobody but root may search it;
//   3. mode 2660 on the quarantine;
//   4. mode 2660 on the quarantine and everything below it.
// No link is followed on the way or inside.
#pragma once

#include <string>

#include "base/result.h"

namespace vs::gate {

// Runs the four steps on `quarantineDir` (an absolute path of at least two
// components) and its parent. Fails with the step that failed and why.
Status SetUpQuarantine(const std::string& quarantineDir);

}  // namespace vs::gate
