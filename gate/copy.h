// Copies a whole file from one descriptor to another, for the gate's moves
// across file systems and its restores.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace vs::gate {

// Copies the content of `from`, from its start, to `to` until the end of
// `from`, then fsyncs `to`. Returns the bytes copied. A full file system
// (ENOSPC), an exhausted quota (EDQUOT) or a file size limit fails with
// kSystem and says which, naming `what`; any other error is the system's.
Result<std::uint64_t> CopyWhole(int from, int to, const std::string& what);

}  // namespace vs::gate
