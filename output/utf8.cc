#include "output/utf8.h"

namespace vs::output {

namespace {

bool inRange(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

}  // namespace

Utf8Unit NextUtf8Unit(std::string_view bytes, std::size_t at) {
  const auto lead = static_cast<unsigned char>(bytes[at]);
  if (lead < 0x80) return {1, true};
  // The allowed range of the second byte depends on the lead byte; it is
  // what rules out overlong forms, surrogates and values above U+10FFFF.
  int tail = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (inRange(lead, 0xC2, 0xDF)) {
    tail = 1;
  } else if (inRange(lead, 0xE0, 0xEF)) {
    tail = 2;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (inRange(lead, 0xF0, 0xF4)) {
    tail = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  }
  std::size_t len = 1;
  for (int k = 0; k < tail; ++k) {
    if (at + len >= bytes.size() ||
        !inRange(static_cast<unsigned char>(bytes[at + len]), lo, hi)) {
      return {len, false};
    }
    ++len;
    lo = 0x80;
    hi = 0xBF;
  }
  return {len, tail > 0};
}

std::string ToValidUtf8(std::string_view bytes) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Unit unit = NextUtf8Unit(bytes, i);
    if (unit.valid) {
      out.append(bytes.substr(i, unit.length));
    } else {
      out += kReplacement;  // one for the whole maximal invalid subpart
    }
    i += unit.length;
  }
  return out;
}

}  // namespace vs::output
