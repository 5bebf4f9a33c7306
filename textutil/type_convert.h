// The text-utility package's public type-name registry: the one table of
// kinds (regex/v2/common/kinds.h), entry for entry and in filing order.
#pragma once

#include "regex/v2/common/kinds.h"

namespace vs::textutil {

// Returns the registry; built once, read-only afterwards.
// Thread safety: safe to read from any thread.
const regex::v2::common::Registry& VarType();

}  // namespace vs::textutil
