/*
 * Builds errors from errno values or plain text and joins their parts into one message.
 */
#include "base/result.h"

#include <cerrno>

namespace vs {

std::string Error::message() const {
  // A code of 0 tests false, so a text-only error gets no system reason appended.
  if (!code) return context;
  if (context.empty()) return code.message();
  return context + ": " + code.message();
}

Error ErrnoError(std::string context) { return ErrnoError(errno, std::move(context)); }

Error ErrnoError(int err, std::string context) {
  return Error{std::error_code(err, std::system_category()), std::move(context)};
}

Error TextError(std::string text) { return Error{{}, std::move(text)}; }

}  // namespace vs
