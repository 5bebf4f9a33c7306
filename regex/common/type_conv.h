// The first toolkit's own type-name registry, built from the one table of
// kinds (regex/v2/common/kinds.h) when the package starts. No operation of
// the system reads it; it exists so that every package's start-up builds the
// same tables in the same order.
#pragma once

#include "regex/v2/common/kinds.h"

namespace vs::regex::common {

// Builds the registry. Called once at process start, as the first of the
// system's packages; later calls do nothing.
void StartPackage();

namespace internal {
// Returns the package's private registry, building it on first call.
const v2::common::Registry& varType();
}  // namespace internal

}  // namespace vs::regex::common
