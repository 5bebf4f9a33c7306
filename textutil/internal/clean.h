// The package's escape patterns, for its own files and tests.
#pragma once

#include "regex/v2/regex.h"

namespace vs::textutil::internal {

struct EscapePatterns {
  regex::v2::RegexpPtr regEscHTML;         // one of < > &
  regex::v2::RegexpPtr regEscFixAmp;       // "&amp;" and any further "amp;"
  regex::v2::RegexpPtr regEscHTMLArgs;     // group 1: backslashes; group 2: \ " ' or backtick
  regex::v2::RegexpPtr regIsAlphaNumeric;  // a whole text of ASCII letters and digits
};

// Returns the four patterns, compiled in this order on first call.
const EscapePatterns& escapePatterns();

}  // namespace vs::textutil::internal
