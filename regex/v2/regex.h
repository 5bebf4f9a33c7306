// The second-generation pattern toolkit. Pattern texts are RE2 syntax with
// these additions, rewritten away before RE2 sees them:
//   \'          a backtick (\\ stays an escaped backslash);
//   (?#...)     a comment up to the first ")" on its line; \(?#...) stays;
//   [...]       each bracket expression is put into one normal form (ranges
//               first, then characters and escapes by character), so texts
//               that differ only in bracket order share one compiled handle;
//   %N, %{N}    parameter N (from 1), filled with the escaped value; \%N
//               stays; a reference to no value is deleted.
// Both the rewritten text and the compiled handle are cached; the caches
// shrink when free memory runs low. Replacement is the shared engine's
// (regex/engine/engine.h), with this toolkit's own template and escape patterns.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "regex/engine/engine.h"

namespace vs::regex::v2 {

// A compiled pattern and the byte length of the final text it was compiled
// from. Never changes after it is made; shared by every caller that compiled
// the same final text.
// Thread safety: safe; any number of threads may use one handle at once.
class Regexp {
 public:
  Regexp(std::unique_ptr<const RE2> re, std::int64_t len) : re_(std::move(re)), len_(len) {}

  // Returns the compiled RE2 pattern.
  const RE2& RE() const { return *re_; }
  // Returns the byte length of the final pattern text.
  std::int64_t Len() const { return len_; }

  // Returns `str` with every match replaced by what `rep` returns (an empty
  // value deletes the match); when `rep` returns absent, that match is
  // dropped and the rest of `str` is copied unchanged. With a non-empty
  // `blank` (its values are not read), only visits: calls `rep` for each
  // match until it returns absent, and returns an empty string.
  std::string RepFunc(std::string_view str, const RepCallback& rep,
                      const std::vector<bool>& blank = {}) const;

  // Returns `str` with every match replaced by `rep` expanded for that match:
  // $N or ${N} is group N, empty at or beyond the number of groups; \$N is
  // copied as written.
  std::string RepStr(std::string_view str, std::string_view rep) const;

 private:
  std::unique_ptr<const RE2> re_;
  std::int64_t len_;
};

using RegexpPtr = std::shared_ptr<const Regexp>;

// Rewrites `re` (see the file comment, `params` filling %1, %2, ...) and
// returns the handle for the final text, from the cache when it holds one;
// never null. An invalid final text is a programming error: one line on
// stderr naming it and RE2's reason, then abort.
RegexpPtr Comp(std::string_view re, const std::vector<std::string>& params = {});

// Returns `text` with a backslash in front of each of $ % ( ) * + . ? [ \ ] ^ { | }.
std::string Escape(std::string_view text);

// Compiles the toolkit's patterns, makes its caches and starts the purge
// loop. Called once by the process's ordered start-up; later calls do
// nothing, and every function above starts the toolkit on first use too.
void StartPackage();

}  // namespace vs::regex::v2
