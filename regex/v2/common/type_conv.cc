#include "regex/v2/common/type_conv.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "regex/v2/common/internal/var_type.h"

namespace vs::regex::v2::common {
namespace {

template <class T>
const T& as(const Any& v) {
  return *std::any_cast<T>(&v);
}

template <class T>
auto underlying(T x) {
  if constexpr (std::is_enum_v<T>) {
    return static_cast<std::underlying_type_t<T>>(x);
  } else {
    return x;
  }
}

// The value modulo 2^32 read as two's complement (well defined since C++20).
template <class T>
std::int32_t low32(T x) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(underlying(x)));
}

template <class T>
char lowByte(T x) {
  return static_cast<char>(static_cast<unsigned char>(underlying(x)));
}

template <class T>
void decimal(std::string& out, T x) {
  char buf[24];  // 20 digits of the largest uint64, or a sign and 19 digits
  auto r = std::to_chars(buf, buf + sizeof buf, underlying(x));
  out.append(buf, r.ptr);
}

template <class F>
void fixedPoint(std::string& out, F v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // Without a precision, to_chars gives the fewest digits that read back to
  // exactly `v` at its own width. The longest fixed text of a double is the
  // smallest subnormal: "0.", 323 zeros and one digit.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

// Parses [+-]digits as a whole text within the int64 range.
std::optional<std::int64_t> parseDecimal(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes a "-" but not a "+".
  const char* first = s[0] == '+' ? digits.data() : s.data();
  const char* last = s.data() + s.size();
  std::int64_t v = 0;
  auto r = std::from_chars(first, last, v);
  if (r.ec != std::errc() || r.ptr != last) return std::nullopt;
  return v;
}

std::int32_t numberOfText(std::string_view s) {
  std::optional<std::int64_t> v = parseDecimal(s);
  return v ? low32(*v) : 0;
}

template <class F>
std::int32_t truncated(F v) {
  const double t = std::trunc(static_cast<double>(v));
  if (!(t >= -2147483648.0 && t <= 2147483647.0)) return INT32_MIN;  // NaN fails both
  return static_cast<std::int32_t>(t);
}

template <class T>
void lowBytesOf(std::string& out, const Any& v) {
  for (const T& x : as<std::vector<T>>(v)) out += lowByte(x);
}

template <class T>
void joined(std::string& out, const Any& v) {
  for (const auto& piece : as<std::vector<T>>(v)) {
    if constexpr (std::is_same_v<T, ByteString>) {
      out += piece.view();
    } else {
      out += piece;
    }
  }
}

template <class R>
struct Row {
  const char* name;  // the registry entry that stands for the row's kind
  R convert;
};

// Appends the bytes of a value to a byte string under construction.
using AppendFn = void (*)(std::string& out, const Any& v);
using NumberFn = std::int32_t (*)(const Any& v);

// The byte-string row is ToString's one row that hands back its input
// instead of new bytes.
constexpr const char* kByteStringRow = "[]byte";

// ToString's rows, in the order they are tried.
const Row<AppendFn> kStringRows[] = {
    {"string", [](std::string& out, const Any& v) { out += as<std::string>(v); }},
    {kByteStringRow, [](std::string& out, const Any& v) { out += as<ByteString>(v).view(); }},
    {"byte", [](std::string& out, const Any& v) { out += lowByte(as<std::uint8_t>(v)); }},
    {"int", [](std::string& out, const Any& v) { decimal(out, as<Int>(v)); }},
    {"int64", [](std::string& out, const Any& v) { decimal(out, as<std::int64_t>(v)); }},
    {"int32", [](std::string& out, const Any& v) { out += lowByte(as<std::int32_t>(v)); }},
    {"int16", [](std::string& out, const Any& v) { out += lowByte(as<std::int16_t>(v)); }},
    {"int8", [](std::string& out, const Any& v) { out += lowByte(as<std::int8_t>(v)); }},
    {"uintptr", [](std::string& out, const Any& v) { decimal(out, as<Uintptr>(v)); }},
    {"uint", [](std::string& out, const Any& v) { decimal(out, as<Uint>(v)); }},
    {"uint64", [](std::string& out, const Any& v) { decimal(out, as<std::uint64_t>(v)); }},
    {"uint32", [](std::string& out, const Any& v) { decimal(out, as<std::uint32_t>(v)); }},
    {"uint16", [](std::string& out, const Any& v) { decimal(out, as<std::uint16_t>(v)); }},
    {"float64", [](std::string& out, const Any& v) { fixedPoint(out, as<double>(v)); }},
    {"float32", [](std::string& out, const Any& v) { fixedPoint(out, as<float>(v)); }},
    {"[]any",
     [](std::string& out, const Any& v) {
       for (const Any& element : as<List>(v)) out += lowByte(ToNumber(element));
     }},
    {"[]int", lowBytesOf<Int>},
    {"[]int64", lowBytesOf<std::int64_t>},
    {"[]int32", lowBytesOf<std::int32_t>},
    {"[]int16", lowBytesOf<std::int16_t>},
    {"[]int8", lowBytesOf<std::int8_t>},
    {"[]uint", lowBytesOf<Uint>},
    {"[]uint16", lowBytesOf<std::uint16_t>},
    {"[]uint32", lowBytesOf<std::uint32_t>},
    {"[]uint64", lowBytesOf<std::uint64_t>},
    {"[]uintptr", lowBytesOf<Uintptr>},
    {"[]string", joined<std::string>},
    {"[][]byte", joined<ByteString>},
};

// ToNumber's rows, in the order they are tried.
const Row<NumberFn> kNumberRows[] = {
    {"int", [](const Any& v) { return low32(as<Int>(v)); }},
    {"int32", [](const Any& v) { return as<std::int32_t>(v); }},
    {"int64", [](const Any& v) { return low32(as<std::int64_t>(v)); }},
    {"float64", [](const Any& v) { return truncated(as<double>(v)); }},
    {"float32", [](const Any& v) { return truncated(as<float>(v)); }},
    {"string", [](const Any& v) { return numberOfText(as<std::string>(v)); }},
    {"[]byte", [](const Any& v) { return numberOfText(as<ByteString>(v).view()); }},
    {"byte",
     [](const Any& v) {
       const char c = static_cast<char>(as<std::uint8_t>(v));
       return numberOfText(std::string_view(&c, 1));
     }},
    {"bool", [](const Any& v) { return std::int32_t{as<bool>(v)}; }},
    {"int8", [](const Any& v) { return std::int32_t{as<std::int8_t>(v)}; }},
    {"int16", [](const Any& v) { return std::int32_t{as<std::int16_t>(v)}; }},
    {"uint", [](const Any& v) { return low32(as<Uint>(v)); }},
    {"uint16", [](const Any& v) { return std::int32_t{as<std::uint16_t>(v)}; }},
    {"uint32", [](const Any& v) { return low32(as<std::uint32_t>(v)); }},
    {"uint64", [](const Any& v) { return low32(as<std::uint64_t>(v)); }},
    {"uintptr", [](const Any& v) { return low32(as<Uintptr>(v)); }},
};

// A table of rows keyed by the descriptors the registry gives for the rows'
// names. Every row has a kind of its own, so finding the value's kind in one
// look-up gives the row that trying them in order would reach first.
template <class F>
class RowTable {
 public:
  template <std::size_t N>
  RowTable(const Registry& reg, const Row<F> (&rows)[N]) {
    for (const Row<F>& row : rows) {
      const TypeId type = reg.At(row.name);
      if (!byType_.emplace(type, row.convert).second) std::abort();  // one row per kind
      byInfo_.emplace(&type.info(), row.convert);
    }
  }

  // Returns the row for `type`, or null.
  F Find(const std::type_info& type) const {
    // Within one program each kind's type_info is one object, so its address
    // finds the row without hashing the type's name; equal type_info objects
    // at other addresses (a kind first seen in a shared library) take the
    // slower comparison of names.
    if (auto it = byInfo_.find(&type); it != byInfo_.end()) return it->second;
    if (auto it = byType_.find(TypeId(type)); it != byType_.end()) return it->second;
    return nullptr;
  }

 private:
  std::unordered_map<TypeId, F> byType_;
  std::unordered_map<const std::type_info*, F> byInfo_;
};

// The registry and the conversion rows with their descriptors looked up once.
// Written once on first use (the package start), then only read.
struct Package {
  Registry varType = NewRegistry();
  RowTable<AppendFn> stringRows{varType, kStringRows};
  RowTable<NumberFn> numberRows{varType, kNumberRows};
  const AppendFn byteStringRow = stringRows.Find(varType.At(kByteStringRow).info());
};

const Package& package() {
  static const Package p;
  return p;
}

// Appends the bytes of `val`; returns false when no row knows its kind.
bool appendString(const Package& p, std::string& out, const Any& val) {
  if (!val.has_value()) return false;
  AppendFn append = p.stringRows.Find(val.type());
  if (append == nullptr) return false;
  append(out, val);
  return true;
}

}  // namespace

const Registry& varType() { return package().varType; }

ByteString ToString(const Any& val) {
  if (!val.has_value()) return ByteString();
  const Package& p = package();
  const AppendFn append = p.stringRows.Find(val.type());
  if (append == nullptr) return ByteString();
  if (append == p.byteStringRow) return as<ByteString>(val);  // shares the buffer
  std::string out;
  append(out, val);
  return ByteString(std::move(out));
}

std::int32_t ToNumber(const Any& val) {
  if (!val.has_value()) return 0;
  const Package& p = package();
  NumberFn number = p.numberRows.Find(val.type());
  return number == nullptr ? 0 : number(val);
}

ByteString JoinBytes(const List& bytes) {
  const Package& p = package();
  std::string out;
  for (const Any& v : bytes) (void)appendString(p, out, v);
  return ByteString(std::move(out));
}

void StartPackage() { (void)package(); }

}  // namespace vs::regex::v2::common
