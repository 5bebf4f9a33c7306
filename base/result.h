// Errors as values: an Error beside a result, never an exception.
// Result<T> mirrors std::expected's member names (has_value, value, error,
// operator*, operator->), so it can become std::expected once every compiler
// we build with can parse it.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace vs {

struct Error {
  std::error_code code;  // errno in system_category() for failed system calls
  std::string context;   // what was attempted, e.g. "inotify_add_watch /a/b"

  // Returns "context: reason", or just the part that is set.
  std::string message() const;
};

// Builds an Error from the current errno; call it right after the failing call.
Error ErrnoError(std::string context);
// Builds an Error from an explicit errno value.
Error ErrnoError(int err, std::string context);
// Builds an Error that carries only a text (no system error code).
Error TextError(std::string text);

// Plays the part of std::unexpected: `return Fail(err);`.
struct Failure {
  Error error;
};
inline Failure Fail(Error e) { return Failure{std::move(e)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Failure f) : v_(std::in_place_index<1>, std::move(f.error)) {}  // NOLINT

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { assert(has_value()); return std::get<0>(v_); }
  const T& value() const& { assert(has_value()); return std::get<0>(v_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
  const Error& error() const { assert(!has_value()); return std::get<1>(v_); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure f) : err_(std::move(f.error)) {}  // NOLINT: implicit by design

  bool has_value() const { return !err_.has_value(); }
  explicit operator bool() const { return has_value(); }
  const Error& error() const { assert(!has_value()); return *err_; }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;

// The success value of a Status: `return Ok();`.
inline Status Ok() { return {}; }

}  // namespace vs
