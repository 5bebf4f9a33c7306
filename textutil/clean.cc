#include "textutil/internal/clean.h"

#include "textutil/textutil.h"
#include "textutil/type_convert.h"

namespace vs::textutil {
namespace internal {

const EscapePatterns& escapePatterns() {
  // Designated initialisers run in member order: the table's order.
  // Written once, on the start-up thread, then only read.
  static const EscapePatterns patterns{
      .regEscHTML = regex::v2::Comp("[<>&]"),
      .regEscFixAmp = regex::v2::Comp("&amp;(amp;)*"),
      .regEscHTMLArgs = regex::v2::Comp(R"(([\\]*)([\\"'\']))"),
      .regIsAlphaNumeric = regex::v2::Comp("^[A-Za-z0-9]+$"),
  };
  return patterns;
}

}  // namespace internal

void StartPackage() {
  (void)internal::escapePatterns();
  (void)VarType();
}

}  // namespace vs::textutil
