// Conversion of a value of any kind to a byte string or a 32-bit integer.
// The kind is told by comparing the value's run-time type with the package's
// type-name registry, row after row in a fixed order; the first row whose
// kind matches decides. Neither conversion fails: a kind no row knows gives
// an empty byte string or 0, and text that is not a decimal integer gives 0.
// Byte strings are ByteString (kinds.h): a byte-string input comes back from
// ToString as a copy sharing the input's buffer.
#pragma once

#include <cstdint>

#include "regex/v2/common/kinds.h"

namespace vs::regex::v2::common {

// Returns `val` as a byte string:
//   text, a list of texts or of byte strings: their bytes (joined);
//   a byte string: the same byte string, sharing its buffer;
//   byte, int8, int16, int32 (character code): one byte, the low 8 bits;
//   Int, int64 and every unsigned kind but the byte: decimal digits;
//   float, double: the shortest fixed-point text that reads back exactly at
//     the value's own width ("NaN", "+Inf", "-Inf", "-0");
//   List: byte i is the low 8 bits of ToNumber(element i);
//   a list of integers (not of the byte): byte i is the low 8 bits of element i;
//   anything else (null, bool, complex, maps, functions, other lists, other
//     types): an empty byte string.
ByteString ToString(const Any& val);

// Returns `val` as a signed 32-bit integer:
//   integers: the value modulo 2^32, read as two's complement;
//   float, double: truncated toward zero; outside the int32 range or NaN
//     gives -2147483648;
//   text, byte string: the whole text as [+-]digits within int64, then modulo
//     2^32; anything else in the text gives 0;
//   byte: its character read as such a text ('7' gives 7, the byte 7 gives 0);
//   bool: 1 or 0; anything else: 0.
std::int32_t ToNumber(const Any& val);

// Returns a new byte string: the ToString results of `bytes` in order, with
// nothing between them.
ByteString JoinBytes(const List& bytes);

// Builds the package's registry; the conversions build it on first use
// otherwise. Called once at process start, in the system's package order.
void StartPackage();

}  // namespace vs::regex::v2::common
