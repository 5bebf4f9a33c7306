/*
 * Checks the two conversions and the joining function, mostly through tables of named rows that
 * pair an input held in an Any with the exact result expected. A loop over each table converts the
 * row's value and compares, and a mismatch does not stop the later rows. The inputs spell out
 * their C++ types because the exact type inside the Any picks the rule: 65 gives "A" as an int32
 * but "65" as a uint32. Two further tests check whether a result shares its input's buffer by
 * writing to the result and then reading the input.
 */
#include "regex/v2/common/type_conv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace vs::regex::v2::common {
namespace {

using namespace std::string_literals;

struct StringCase {
  const char* name;
  Any val;
  // A std::string rather than a C string, so that expected bytes may include NUL: the rows that
  // need one use the s suffix, which keeps the literal's full length.
  std::string want;
};

// A type built on a kind of the table is a kind of its own.
struct WrappedInt {
  int v;
};

// The char-code rows keep only the low 8 bits: 321 is 0x141 and gives 0x41, "A"; 128512 is 0x1F600
// and gives a single NUL byte, which differs from an empty result. The plain long long row holds
// only where std::int64_t is a different type, such as long.
TEST(ToString, EveryKindOnce) {
  const StringCase cases[] = {
      {"null", Any(), ""},
      {"text", Any("h\0i"s), "h\0i"s},
      {"byte_string", Any(ByteString("xy")), "xy"},
      {"byte", Any(std::uint8_t{65}), "A"},
      {"int", Any(Int{12}), "12"},
      {"int_negative", Any(Int{-3}), "-3"},
      {"int64_min", Any(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {"int32_char_code", Any(std::int32_t{37}), "%"},
      {"int32_low_byte", Any(std::int32_t{321}), "A"},
      {"int32_high_only", Any(std::int32_t{128512}), "\0"s},
      {"int32_negative", Any(std::int32_t{-1}), "\xff"},
      {"int16_is_a_byte", Any(std::int16_t{65}), "A"},
      {"int8_bit_pattern", Any(std::int8_t{-128}), "\x80"},
      {"uintptr", Any(Uintptr{4096}), "4096"},
      {"uint", Any(Uint{7}), "7"},
      {"uint64_max", Any(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {"uint32_is_digits", Any(std::uint32_t{65}), "65"},
      {"uint16_is_digits", Any(std::uint16_t{65}), "65"},
      {"bool", Any(true), ""},
      {"complex", Any(std::complex<double>(1, 2)), ""},
      {"map", Any(MapOf<std::string>{{"a", Any(Int{1})}}), ""},
      {"function", Any(std::function<void()>([] {})), ""},
      {"defined_on_a_kind", Any(WrappedInt{65}), ""},
      {"plain_long_long", Any(7LL), ""},  // no kind of the table
  };
  for (const StringCase& c : cases) {
    // Adds the row's name to a failure message, since the expectation below sits on the same
    // source line for every row.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToString(c.val).str(), c.want);
  }
}

// The float rows guard against widening to double before formatting: 0.1f widened would print as
// 0.10000000149011612 instead of 0.1. The 1e21 and 2.5e-7 rows would show an exponent if the
// general format were used.
TEST(ToString, FloatingPointIsShortestFixed) {
  const StringCase cases[] = {
      {"whole", Any(100.0), "100"},
      {"tenth_double", Any(0.1), "0.1"},
      {"tenth_float_at_its_width", Any(0.1f), "0.1"},
      {"float_third", Any(1.0f / 3), "0.33333334"},
      {"double_third", Any(1.0 / 3), "0.3333333333333333"},
      {"big", Any(1e21), "1000000000000000000000"},
      {"small", Any(2.5e-7), "0.00000025"},
      {"negative", Any(-1.5), "-1.5"},
      {"negative_zero", Any(-0.0), "-0"},
      {"negative_zero_float", Any(-0.0f), "-0"},
      {"nan", Any(std::nan("")), "NaN"},
      {"plus_inf", Any(std::numeric_limits<double>::infinity()), "+Inf"},
      {"minus_inf_float", Any(-std::numeric_limits<float>::infinity()), "-Inf"},
  };
  for (const StringCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToString(c.val).str(), c.want);
  }
  // The extremes fit and read back.
  const std::string tiny = ToString(Any(std::numeric_limits<double>::denorm_min())).str();
  // The smallest double is about 4.9e-324, and the single digit 5 is enough to read it back. In
  // fixed form that is "0.", then 323 zeros, then the 5: 326 characters.
  EXPECT_EQ(tiny.size(), 2u + 323u + 1u);
  EXPECT_EQ(std::strtod(tiny.c_str(), nullptr), std::numeric_limits<double>::denorm_min());
  const std::string huge = ToString(Any(std::numeric_limits<double>::max())).str();
  // The largest double is about 1.8e308, so its whole part has 309 digits and no point follows.
  EXPECT_EQ(huge.size(), 309u);
}

// Elements of a generic list pass through ToNumber, so the text "105" becomes the byte 0x69 and
// true becomes 0x01. An element that does not convert still takes up a place as a zero byte, while
// 256 + 66 keeps its low byte 66, "B". Typed lists of bool, floating-point or complex values have
// no such rule and give nothing.
TEST(ToString, Lists) {
  const StringCase cases[] = {
      {"generic", Any(List{Any(Int{72}), Any("105"s), Any(true)}), "\x48\x69\x01"},
      {"generic_unconvertible_is_zero_byte",
       Any(List{Any(MapOf<std::string>{}), Any("x"s), Any(Int{256 + 66})}), "\0\0B"s},
      {"generic_empty", Any(List{}), ""},
      {"ints_low_bytes", Any(ListOf<Int>{Int{65}, Int{256 + 66}}), "AB"},
      {"int64", Any(ListOf<std::int64_t>{67}), "C"},
      {"runes_are_int32", Any(ListOf<std::int32_t>{321, 66}), "AB"},
      {"int16", Any(ListOf<std::int16_t>{65}), "A"},
      {"int8", Any(ListOf<std::int8_t>{-1}), "\xff"},
      {"uint", Any(ListOf<Uint>{Uint{65}}), "A"},
      {"uint16_low_byte", Any(ListOf<std::uint16_t>{65}), "A"},
      {"uint32", Any(ListOf<std::uint32_t>{65}), "A"},
      {"uint64", Any(ListOf<std::uint64_t>{65}), "A"},
      {"uintptr", Any(ListOf<Uintptr>{Uintptr{65}}), "A"},
      {"bytes_are_byte_string", Any(ListOf<std::uint8_t>("q")), "q"},
      {"texts_joined", Any(ListOf<std::string>{"ab", "", "c"}), "abc"},
      {"byte_strings_joined", Any(ListOf<ByteString>{ByteString("a"), ByteString("bc")}), "abc"},
      {"empty_ints", Any(ListOf<Int>{}), ""},
      {"booleans", Any(ListOf<bool>{true, false}), ""},
      {"floats", Any(ListOf<double>{65.0}), ""},
      {"complex", Any(ListOf<std::complex<float>>{{1, 1}}), ""},
  };
  for (const StringCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToString(c.val).str(), c.want);
  }
}

TEST(ToString, ByteStringResultSharesTheInput) {
  ByteString in("abc");
  ByteString out = ToString(Any(in));
  // Writes through the result; the change must show up in the input, which proves one buffer
  // rather than two equal ones.
  out[1] = 'X';
  EXPECT_EQ(in.view(), "aXc");

  // Every other kind gives a new byte string.
  std::string text = "abc";
  ByteString fromText = ToString(Any(text));
  fromText[0] = 'z';
  EXPECT_EQ(text, "abc");
}

struct NumberCase {
  const char* name;
  Any val;
  std::int32_t want;
};

TEST(ToNumber, EveryKindOnce) {
  const NumberCase cases[] = {
      {"null", Any(), 0},
      {"int_low32", Any(Int{5000000000}), 705032704},
      {"int32", Any(std::int32_t{-7}), -7},
      {"int64_low32", Any(std::int64_t{5000000000}), 705032704},
      {"double_truncates", Any(2.9), 2},
      {"double_truncates_toward_zero", Any(-2.9), -2},
      {"double_out_of_range", Any(3e9), INT32_MIN},
      {"double_nan", Any(std::nan("")), INT32_MIN},
      {"double_inf", Any(-std::numeric_limits<double>::infinity()), INT32_MIN},
      {"double_just_inside", Any(2147483647.9), 2147483647},
      {"double_just_outside", Any(2147483648.0), INT32_MIN},
      {"float", Any(-2.5f), -2},
      {"text", Any("42"s), 42},
      {"byte_string", Any(ByteString("-42")), -42},
      {"byte_digit", Any(std::uint8_t{'7'}), 7},
      {"byte_non_digit", Any(std::uint8_t{7}), 0},
      {"byte_high", Any(std::uint8_t{0xb7}), 0},
      {"bool_true", Any(true), 1},
      {"bool_false", Any(false), 0},
      {"int8", Any(std::int8_t{-5}), -5},
      {"int16", Any(std::int16_t{-300}), -300},
      {"uint", Any(Uint{0xffffffffu}), -1},
      {"uint16", Any(std::uint16_t{65535}), 65535},
      {"uint32_wraps", Any(std::uint32_t{4294967295u}), -1},
      {"uint32_high", Any(std::uint32_t{2147483648u}), INT32_MIN},
      {"uint64", Any(std::uint64_t{4294967296u + 9}), 9},
      {"uintptr", Any(Uintptr{4294967296u + 8}), 8},
      {"list", Any(List{Any(Int{1})}), 0},
      {"map", Any(MapOf<Int>{}), 0},
      {"complex", Any(std::complex<double>(3, 0)), 0},
      {"defined_on_a_kind", Any(WrappedInt{3}), 0},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToNumber(c.val), c.want);
  }
}

// Two limits apply in turn: the text must fit int64, and then only its low 32 bits count.
// 12345678901 - 3 * 4294967296 = -539222987; the int64 maximum ends in 32 one bits and gives -1,
// the minimum in 32 zero bits and gives 0. One past the maximum gives 0 because it does not parse.
// Leading zeros do not count towards the limit.
TEST(ToNumber, DecimalTextMustBeWhole) {
  struct Case {
    const char* name;
    std::string text;
    std::int32_t want;
  };
  const Case cases[] = {
      {"plus", "+7", 7},
      {"minus", "-7", -7},
      {"leading_zeros", "007", 7},
      {"blank_before", " 7", 0},
      {"blank_after", "7 ", 0},
      {"point", "7.0", 0},
      {"hex_prefix", "0x7", 0},
      {"sign_only", "+", 0},
      {"two_signs", "+-7", 0},
      {"minus_plus", "-+7", 0},
      {"empty", "", 0},
      {"separator", "1_000", 0},
      {"exponent", "1e3", 0},
      {"nul_inside", "7\0"s, 0},
      {"eleven_digits_low32", "12345678901", -539222987},
      {"int64_max", "9223372036854775807", -1},
      {"int64_min", "-9223372036854775808", 0},
      {"beyond_int64", "9223372036854775808", 0},
      {"twenty_nines", "99999999999999999999", 0},
      {"many_leading_zeros", "0000000000000000000000000042", 42},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToNumber(Any(c.text)), c.want);
    // The same text as a byte string must give the same number, so both text kinds follow one
    // grammar.
    EXPECT_EQ(ToNumber(Any(ByteString(c.text))), c.want);
  }
}

TEST(JoinBytes, BuildsTheBracketPlaceholder) {
  // The types matter here: as int32, 37 and 33 are character codes and give "%" and "!", while the
  // Int 12 gives its digits. An int32 12 would give one control byte instead.
  const List pieces = {Any(std::int32_t{37}), Any(std::int32_t{33}), Any(Int{12}),
                       Any(std::int32_t{33}), Any(std::int32_t{37})};
  EXPECT_EQ(JoinBytes(pieces).str(), "%!12!%");
  EXPECT_EQ(JoinBytes({}).str(), "");
  // Null and bool convert to nothing and leave no gap or zero byte, unlike elements that do not
  // convert inside a generic list passed to ToString.
  EXPECT_EQ(JoinBytes({Any(), Any(true), Any("a"s)}).str(), "a");
}

// Even a single byte-string piece, which ToString alone would return with its buffer shared, must
// be copied by the join.
TEST(JoinBytes, ResultIsNew) {
  ByteString in("ab");
  ByteString out = JoinBytes({Any(in)});
  out[0] = 'z';
  EXPECT_EQ(in.view(), "ab");
}

}  // namespace
}  // namespace vs::regex::v2::common
