// The first-generation pattern toolkit: compiles pattern texts written in RE2
// syntax with three additions, rewritten away before RE2 sees the text:
//   \'          stands for a backtick (\\' is an escaped backslash and a quote);
//   (?#...)     a comment up to the first ")" on the same line;
//   %N, %{N}    parameter N (from 1), filled with the escaped value N; an
//               escaped reference \%N stays, an unfilled one is deleted.
// The handles then replace by callback or template and match byte strings
// (see regex/engine/engine.h for how bytes are kept exact).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "regex/engine/engine.h"

namespace vs::regex {

// A compiled pattern. Never changes after it is made; shared by every caller
// that compiled the same final text.
// Thread safety: safe; any number of threads may use one handle at once.
class Regexp {
 public:
  explicit Regexp(std::unique_ptr<const RE2> re) : re_(std::move(re)) {}

  // Returns the compiled RE2 pattern.
  const RE2& RE() const { return *re_; }

  // Returns `str` with every match replaced by what `rep` returns (an empty
  // value deletes the match); when `rep` returns absent, that match is
  // dropped and the rest of `str` is copied unchanged. With a non-empty
  // `blank` (its values are not read), only visits: calls `rep` for each
  // match until it returns absent, and returns an empty string.
  std::string RepFunc(std::string_view str, const RepCallback& rep,
                      const std::vector<bool>& blank = {}) const;

  // Returns `str` with every match replaced by `rep` expanded for that match:
  // $N or ${N} is group N, empty at or beyond the number of groups; \$N is
  // copied as written. A reference to a group that took no part in the match
  // ends that expansion: the rest of the template is copied unexpanded.
  std::string RepStrComp(std::string_view str, std::string_view rep) const;

  // Returns `str` with every match replaced by `rep` under RE2's own rewrite
  // rules (\0..\9, \\), as RE2::GlobalReplace does.
  std::string RepStr(std::string_view str, std::string_view rep) const;

  // Returns true when the pattern matches anywhere in `str`.
  bool Match(std::string_view str) const;

 private:
  std::unique_ptr<const RE2> re_;
};

using RegexpPtr = std::shared_ptr<const Regexp>;

// Rewrites `re` (the three additions above, with `params` filling %1, %2, ...)
// and returns the compiled handle; never null. An invalid final text is a
// programming error: one line on stderr naming it and RE2's reason, then abort.
RegexpPtr Comp(std::string_view re, const std::vector<std::string>& params = {});

// Returns `text` with a backslash in front of each of \ ^ $ . | ? * + ( ) [ ] { } %.
std::string Escape(std::string_view text);

// Compiles the toolkit's own patterns, in their fixed order. Called once by
// the process's ordered start-up; later calls do nothing. Every function above
// starts the toolkit on first use as well.
void StartPackage();

}  // namespace vs::regex
