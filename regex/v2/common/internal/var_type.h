// The package's private type-name registry, for the package's own files.
#pragma once

#include "regex/v2/common/kinds.h"

namespace vs::regex::v2::common {

// Returns the registry the conversions read; built on first call.
const Registry& varType();

}  // namespace vs::regex::v2::common
