// The replacement engine shared by both pattern toolkits: compiling a pattern
// text with the options that keep byte strings exact, walking the matches of
// a compiled pattern with a callback, template expansion and escaping. Each
// toolkit keeps its own package patterns and passes them in.
//
// Byte strings: patterns are compiled in RE2's Latin-1 mode, where every byte
// is one character. NUL bytes and bytes that are not valid UTF-8 are ordinary
// characters in both the pattern and the subject, so "." and "[^x]" match
// them and nothing is skipped or rejected (RE2's UTF-8 mode lets "." skip an
// invalid byte and refuses a pattern holding one). A pattern that holds UTF-8
// text still matches those exact bytes as a literal; only a non-ASCII
// character inside a class, under a repetition or under (?i) is read as its
// separate bytes. Every pattern this system compiles is plain ASCII.
#pragma once

#include <re2/re2.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vs::regex {

using RE2 = re2::RE2;

// A byte string (std::string holds any bytes), or absent.
using MaybeBytes = std::optional<std::string>;

// The group accessor handed to a replacement callback for one match. The
// groups come from a fresh search of the pattern over the matched bytes
// alone (so anchors see only the match), taken on the first call; each value
// is remembered for later calls with the same group number. When that fresh
// search finds nothing (an assertion that needed the text around the match),
// the groups of the match in its full text are given instead.
// Thread safety: confined to the callback it is handed to.
class GroupData {
 public:
  // Serves the groups of the match [start, end) of `re` in `str`; both must
  // outlive the accessor.
  GroupData(const RE2& re, std::string_view str, std::size_t start, std::size_t end);

  // Moves to the match [start, end) of the same pattern and text and forgets
  // the remembered groups; lets one accessor serve a whole walk.
  void Reset(std::size_t start, std::size_t end);

  // Returns group `group` (0 is the whole match): absent when the group took
  // no part in the match, an empty value when `group` is beyond the pattern's
  // groups. `group` must not be negative.
  MaybeBytes operator()(int group);

 private:
  void search();

  const RE2& re_;
  std::string_view str_;
  std::size_t start_;
  std::size_t end_;
  bool searched_ = false;
  std::vector<re2::StringPiece> groups_;      // null data() = took no part
  std::vector<MaybeBytes> memo_;  // per group number, valid where known_
  std::vector<bool> known_;
  // The three vectors keep their capacity across Reset.
};

// Returns the replacement for one match, or absent to stop the walk.
using RepCallback = std::function<MaybeBytes(GroupData& data)>;

namespace engine {

// Returns the RE2 options every pattern of both toolkits is compiled with:
// Latin-1 (see the file comment) and quiet (RE2 never prints).
const RE2::Options& Options();

// Compiles `text`. An invalid text is a programming error: writes one line to
// stderr naming the text and RE2's reason, then aborts.
std::unique_ptr<const RE2> CompileOrDie(std::string_view text);

// Calls `fn(start, end)` for each match of `re` in `str`, left to right and
// without overlap, with RE2's global-replace rule for empty matches (one that
// touches the end of the previous match is skipped). Stops when `fn` returns
// false.
void ForEachMatch(const RE2& re, std::string_view str,
                  const std::function<bool(std::size_t start, std::size_t end)>& fn);

// Returns `str` with each match [start, end) that ForEachMatch finds
// replaced by what `fn` returns for it; when `fn` returns absent, that match
// is dropped and the rest of `str` follows unchanged.
std::string ReplaceMatches(const RE2& re, std::string_view str,
                           const std::function<MaybeBytes(std::size_t start, std::size_t end)>& fn);

// Replace mode (`visit` false): returns `str` with every match replaced by
// what `rep` returns; when `rep` returns absent, that match is dropped and
// the rest of `str` follows unchanged. Visiting mode (`visit` true): calls
// `rep` for each match until it returns absent, and returns an empty string.
std::string RepFunc(const RE2& re, std::string_view str, const RepCallback& rep, bool visit);

// Returns `str` with every match of `re` replaced by `tmpl` expanded for that
// match: "$N" or "${N}" is group N (empty beyond the groups or when N does
// not fit 64 bits), "\$N" stays as written. `complexSel` finds the
// references: group 1 the optional backslash, group 2 the number.
std::string RepStrComp(const RE2& re, const RE2& complexSel, std::string_view str,
                       std::string_view tmpl);

// Returns `text` with a backslash in front of every match of `escapeRe`.
std::string Escape(const RE2& escapeRe, std::string_view text);

}  // namespace engine
}  // namespace vs::regex
