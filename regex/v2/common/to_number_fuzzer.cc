// Feeds arbitrary bytes to ToNumber as text and as a byte string, and checks
// the result against a plain digit-by-digit reading of the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "regex/v2/common/type_conv.h"

namespace {

using vs::regex::v2::common::Any;
using vs::regex::v2::common::ByteString;

// [+-]digits within int64, as 128-bit arithmetic sees it; 0 otherwise.
std::int32_t reference(const std::string& s) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i == s.size()) return 0;
  __int128 v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return 0;
    v = v * 10 + (s[i] - '0');
    if (v > (static_cast<__int128>(1) << 63)) return 0;
  }
  if (negative) v = -v;
  if (v > INT64_MAX) return 0;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::int32_t want = reference(text);
  if (vs::regex::v2::common::ToNumber(Any(text)) != want) std::abort();
  if (vs::regex::v2::common::ToNumber(Any(ByteString(text))) != want) std::abort();
  if (size == 1 && vs::regex::v2::common::ToNumber(Any(data[0])) != want) std::abort();
  return 0;
}
