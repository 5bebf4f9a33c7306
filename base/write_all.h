// Writes a whole buffer to a descriptor: a short write or an interrupting
// signal only means "write the rest".
#pragma once

#include <string_view>

#include "base/result.h"

namespace vs {

// Writes all of `bytes` to `fd`; on failure the error names `what`. A write
// that takes nothing is EIO, so the caller never loops forever.
Status WriteAll(int fd, std::string_view bytes, std::string_view what);

}  // namespace vs
