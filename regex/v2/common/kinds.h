// The kinds of value that the conversions of type_conv.h tell apart, the
// holder that carries a value with its run-time type, and the type-name
// registry. The registry's table is defined once (NewRegistry) and every
// package that keeps a registry builds its own copy from it.
#pragma once

#include <any>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vs::regex::v2::common {

// A value of any kind, carrying its run-time type; an empty Any is null.
using Any = std::any;

// The run-time identity of a kind: equal exactly when two kinds are the same.
// Thread safety: compatible (a value type).
class TypeId {
 public:
  explicit TypeId(const std::type_info& type) : type_(&type) {}

  // Returns the C++ type information of the kind.
  const std::type_info& info() const { return *type_; }

  friend bool operator==(TypeId a, TypeId b) { return *a.type_ == *b.type_; }
  // An arbitrary but fixed order, for ordered containers.
  friend bool operator<(TypeId a, TypeId b) { return a.type_->before(*b.type_); }

 private:
  const std::type_info* type_;  // never null; type_info objects live for the whole run
};

// Integer kinds that have no distinct C++ type of their own on x86-64 Linux,
// where long, long long and std::int64_t cannot give three different types:
// the machine-word signed and unsigned integers and the pointer-sized
// unsigned integer. Write Int{12}, Uint{7}, Uintptr{0x10}.
enum class Int : std::int64_t {};
enum class Uint : std::uint64_t {};
enum class Uintptr : std::uintptr_t {};

// The other kinds map onto plain types:
//   text                      std::string
//   byte = 8-bit unsigned     std::uint8_t (one kind under two names)
//   character code = int32    std::int32_t (one kind under two names)
//   int8/16/64, uint16/32/64  std::int8_t ... std::uint64_t
//   float32/64                float, double
//   boolean                   bool
//   complex64/128             std::complex<float>, std::complex<double>
//   generic list              List
//   list of one kind          ListOf<T> (ByteString for bytes)
//   map keyed by kind K       MapOf<K>
//   function                  std::function<void()>

// A mutable byte string whose copies share one buffer, so a change made
// through any copy shows in all of them (copy a std::string out with str()
// for an independent value). It is also the list-of-bytes kind.
// Thread safety: compatible; copies that share a buffer must not be written
// while another thread reads or writes the same buffer.
class ByteString {
 public:
  // Makes an empty byte string with a buffer of its own.
  ByteString() : buf_(std::make_shared<std::string>()) {}
  // Makes a byte string that owns `bytes`.
  explicit ByteString(std::string bytes) : buf_(std::make_shared<std::string>(std::move(bytes))) {}

  // Returns the shared buffer; a change to it, resizing included, is seen by
  // every copy.
  std::string& bytes() const { return *buf_; }
  // Returns the bytes, valid until the buffer next changes size.
  std::string_view view() const { return *buf_; }
  // Returns an independent copy of the bytes.
  std::string str() const { return *buf_; }
  std::size_t size() const { return buf_->size(); }
  bool empty() const { return buf_->empty(); }
  // Returns byte `i` of the shared buffer, writable through any copy.
  char& operator[](std::size_t i) const { return (*buf_)[i]; }
  // Returns true when both share one buffer.
  bool SharesWith(const ByteString& other) const { return buf_ == other.buf_; }

  friend bool operator==(const ByteString& a, const ByteString& b) { return a.view() == b.view(); }

 private:
  std::shared_ptr<std::string> buf_;  // never null
};

// The generic list: elements of any kind.
using List = std::vector<Any>;

namespace internal {
template <class T>
struct ListKind {
  using type = std::vector<T>;
};
template <>
struct ListKind<std::uint8_t> {
  using type = ByteString;  // a list of bytes is the byte string
};
}  // namespace internal

// A list whose elements are all of kind T.
template <class T>
using ListOf = typename internal::ListKind<T>::type;

// A map from keys of kind K to values of any kind.
template <class K>
using MapOf = std::map<K, Any>;

// Returns the descriptor of kind T.
template <class T>
TypeId TypeOf() {
  return TypeId(typeid(T));
}

// Returns the descriptor of the kind `val` holds (void for null).
inline TypeId TypeOf(const Any& val) { return TypeId(val.type()); }

// A table from kind name to descriptor that remembers its filing order.
// Filled once while its package starts, read-only afterwards.
// Thread safety: compatible.
class Registry {
 public:
  struct Entry {
    std::string name;
    TypeId type;
  };

  // Files `type` under `name`; a name filed twice keeps its first place and
  // takes the new descriptor.
  void File(std::string name, TypeId type);
  // Files the descriptor just filed under `canonical` a second time, under
  // `alias`. `canonical` must be filed.
  void Alias(std::string alias, std::string_view canonical);

  // Returns the descriptor filed under `name`, or nothing.
  std::optional<TypeId> Find(std::string_view name) const;
  // Returns the descriptor filed under `name`, which must be filed.
  TypeId At(std::string_view name) const;
  // Returns the entries in filing order.
  const std::vector<Entry>& Entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }

  friend bool operator==(const Registry& a, const Registry& b);

 private:
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t> index_;  // name -> place in entries_
};

// Returns a new registry filled from the one table of kinds: 62 names, with
// the aliases "array", "map" and "byteArray".
Registry NewRegistry();

}  // namespace vs::regex::v2::common

template <>
struct std::hash<vs::regex::v2::common::TypeId> {
  std::size_t operator()(vs::regex::v2::common::TypeId t) const noexcept {
    return t.info().hash_code();
  }
};
