/*
 * Builds the table that maps kind names to type descriptors. A registry keeps its entries in a
 * vector in filing order and a hash index from name to vector position, so look-ups go through the
 * index while listing and comparison follow the order. NewRegistry fills a fresh registry through
 * small templates that turn a C++ type into its descriptor, and every alias comes after the name
 * it refers to.
 */
#include "regex/v2/common/kinds.h"

#include <cstdio>
#include <cstdlib>

namespace vs::regex::v2::common {

void Registry::File(std::string name, TypeId type) {
  // The index takes its own copy of the name and the position the next entry will have, so `name`
  // can still be moved below. For a known name nothing is inserted and `it` points at the old
  // position.
  auto [it, added] = index_.try_emplace(name, entries_.size());
  if (added) {
    entries_.push_back(Entry{std::move(name), type});
  } else {
    entries_[it->second].type = type;
  }
}

void Registry::Alias(std::string alias, std::string_view canonical) {
  // The descriptor is copied at this moment; filing `canonical` again later leaves the alias on
  // the old one.
  File(std::move(alias), At(canonical));
}

std::optional<TypeId> Registry::Find(std::string_view name) const {
  auto it = index_.find(std::string(name));
  if (it == index_.end()) return std::nullopt;
  return entries_[it->second].type;
}

TypeId Registry::At(std::string_view name) const {
  std::optional<TypeId> t = Find(name);
  if (!t) {
    // Only names of the fixed table are asked for; anything else is a typo
    // in this program.
    std::fprintf(stderr, "type registry: no kind filed under \"%.*s\"\n",
                 static_cast<int>(name.size()), name.data());
    // Ends the process, so callers of At need no check, whereas Find suits names that may be
    // missing.
    std::abort();
  }
  return *t;
}

bool operator==(const Registry& a, const Registry& b) {
  // Order counts: the same names filed in another order compare unequal. The index follows from
  // the entries and needs no comparison.
  if (a.entries_.size() != b.entries_.size()) return false;
  for (std::size_t i = 0; i < a.entries_.size(); ++i) {
    if (a.entries_[i].name != b.entries_[i].name || a.entries_[i].type != b.entries_[i].type) {
      return false;
    }
  }
  return true;
}

namespace {

template <class T>
void file(Registry& r, const char* name) {
  r.File(name, TypeOf<T>());
}

// Maps and lists come in one row per element kind, in this order.
template <class K>
void fileMap(Registry& r, const char* keyName) {
  r.File(std::string("map[") + keyName + "]any", TypeOf<MapOf<K>>());
}
template <class T>
void fileList(Registry& r, const char* elemName) {
  r.File(std::string("[]") + elemName, TypeOf<ListOf<T>>());
}

}  // namespace

Registry NewRegistry() {
  Registry r;
  file<List>(r, "[]any");
  r.Alias("array", "[]any");
  file<ListOf<ByteString>>(r, "[][]byte");
  file<MapOf<std::string>>(r, "map[string]any");
  r.Alias("map", "map[string]any");
  file<Int>(r, "int");
  file<std::int64_t>(r, "int64");
  file<double>(r, "float64");
  file<float>(r, "float32");
  file<std::string>(r, "string");
  file<ByteString>(r, "[]byte");
  r.Alias("byteArray", "[]byte");
  file<std::uint8_t>(r, "byte");
  file<std::int32_t>(r, "int32");
  // Same C++ type as the row above, so the two names stay separate entries with equal descriptors.
  file<std::int32_t>(r, "rune");
  file<std::function<void()>>(r, "func()");
  file<bool>(r, "bool");
  file<std::int8_t>(r, "int8");
  file<std::int16_t>(r, "int16");
  file<Uint>(r, "uint");
  file<std::uint8_t>(r, "uint8");
  file<std::uint16_t>(r, "uint16");
  file<std::uint32_t>(r, "uint32");
  file<std::uint64_t>(r, "uint64");
  file<Uintptr>(r, "uintptr");
  file<std::complex<double>>(r, "complex128");
  file<std::complex<float>>(r, "complex64");

  fileMap<std::uint8_t>(r, "byte");
  fileMap<std::int32_t>(r, "rune");
  fileMap<Int>(r, "int");
  fileMap<std::int64_t>(r, "int64");
  fileMap<std::int32_t>(r, "int32");
  fileMap<double>(r, "float64");
  fileMap<float>(r, "float32");
  fileMap<std::int8_t>(r, "int8");
  fileMap<std::int16_t>(r, "int16");
  fileMap<Uint>(r, "uint");
  fileMap<std::uint8_t>(r, "uint8");
  fileMap<std::uint16_t>(r, "uint16");
  fileMap<std::uint32_t>(r, "uint32");
  fileMap<std::uint64_t>(r, "uint64");
  fileMap<Uintptr>(r, "uintptr");
  // Only the type's descriptor is taken here. Complex numbers have no less-than, so code that
  // inserted into such a map would not compile.
  fileMap<std::complex<double>>(r, "complex128");
  fileMap<std::complex<float>>(r, "complex64");

  fileList<std::string>(r, "string");
  fileList<bool>(r, "bool");
  fileList<std::int32_t>(r, "rune");
  fileList<Int>(r, "int");
  fileList<std::int64_t>(r, "int64");
  fileList<std::int32_t>(r, "int32");
  fileList<double>(r, "float64");
  fileList<float>(r, "float32");
  fileList<std::int8_t>(r, "int8");
  fileList<std::int16_t>(r, "int16");
  fileList<Uint>(r, "uint");
  // ListOf gives ByteString for this element type, so "[]uint8" gets the descriptor of "[]byte".
  fileList<std::uint8_t>(r, "uint8");
  fileList<std::uint16_t>(r, "uint16");
  fileList<std::uint32_t>(r, "uint32");
  fileList<std::uint64_t>(r, "uint64");
  fileList<Uintptr>(r, "uintptr");
  fileList<std::complex<double>>(r, "complex128");
  fileList<std::complex<float>>(r, "complex64");
  return r;
}

}  // namespace vs::regex::v2::common
