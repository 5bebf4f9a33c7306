// Walking bytes that should be UTF-8 but may not be: file names are bytes,
// and the places that show them (notices, printed reports) need to tell a
// valid character from a broken sequence.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vs::output {

// The unit of `bytes` that starts at one offset.
struct Utf8Unit {
  std::size_t length;  // at least 1 (within the bytes left)
  bool valid;          // a whole, well-formed character of that length
};

// Returns the unit at `at` (< bytes.size()): a valid character, or the
// maximal invalid subpart there (a lead byte followed by the continuation
// bytes it allows before the sequence breaks off). Overlong forms, surrogates
// and code points above U+10FFFF are invalid.
Utf8Unit NextUtf8Unit(std::string_view bytes, std::size_t at);

// Returns `bytes` with every invalid UTF-8 sequence replaced by U+FFFD, one
// per maximal invalid subpart.
std::string ToValidUtf8(std::string_view bytes);

}  // namespace vs::output
