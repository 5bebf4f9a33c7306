// The rewriting steps of the extended compiler as functions of their
// patterns, so that the package, the tests and the fuzzer run the same code.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "regex/engine/engine.h"

namespace vs::regex::v2::internal {

// The compiler's own four patterns, compiled directly by the engine.
struct RewritePatterns {
  std::unique_ptr<const RE2> commentAndChars;  // regCompCommentAndChars
  std::unique_ptr<const RE2> param;            // regCompParam
  std::unique_ptr<const RE2> bracket;          // regCompBG
  std::unique_ptr<const RE2> bracketRef;       // regCompBGRef
};

// Returns the four patterns, compiled in their fixed order.
RewritePatterns CompileRewritePatterns();

// Returns `re` with comments deleted (an escaped one kept), \' turned into a
// backtick, and every bracket expression in its normal form; "%!" and "!%"
// come through unchanged. This is the text cached before parameters.
std::string RewriteText(const RewritePatterns& p, std::string_view re);

// Returns the normal form of one bracket expression as the bracket pattern
// matched it ("[...]" or "[^...]"): the entries sorted, ranges first, then
// single characters and escapes by the character they stand for.
std::string NormaliseBracket(std::string_view expr);

// Returns `text` with each unescaped %N or %{N} replaced by escape(params[N-1])
// when 1 <= N <= params.size(), and deleted otherwise; \%N stays as written.
// Inserted values are not scanned again.
std::string FillParams(const RE2& param, std::string_view text,
                       const std::vector<std::string>& params,
                       const std::function<std::string(std::string_view)>& escape);

}  // namespace vs::regex::v2::internal
