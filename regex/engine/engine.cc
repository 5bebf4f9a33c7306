#include "regex/engine/engine.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstdint>

#include "base/text.h"

namespace vs::regex {
namespace {

// An empty std::string_view may carry a null data pointer, which RE2 reports
// as a group that took no part; give it a real address instead.
std::string_view nonNull(std::string_view s) { return s.data() ? s : std::string_view(""); }

re2::StringPiece piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }


}  // namespace

GroupData::GroupData(const RE2& re, std::string_view str, std::size_t start, std::size_t end)
    : re_(re), str_(str), start_(start), end_(end) {}

void GroupData::Reset(std::size_t start, std::size_t end) {
  start_ = start;
  end_ = end;
  searched_ = false;
}

void GroupData::search() {
  searched_ = true;
  const int n = re_.NumberOfCapturingGroups() + 1;
  groups_.assign(n, re2::StringPiece());
  memo_.assign(n, std::nullopt);
  known_.assign(n, false);
  const re2::StringPiece match = piece(str_.substr(start_, end_ - start_));
  // The first match over the matched bytes is the one that starts at their
  // first byte whenever there is one; the anchored search finds it without
  // RE2's extra pass for the start, and only if it fails do we look further.
  if (re_.Match(match, 0, match.size(), RE2::ANCHOR_START, groups_.data(), n)) return;
  if (re_.Match(match, 0, match.size(), RE2::UNANCHORED, groups_.data(), n)) return;
  // The match needed the text around it (\b, \B, (?m)^ and the like): take
  // its groups where it was found.
  if (re_.Match(piece(str_), start_, end_, RE2::ANCHOR_BOTH, groups_.data(), n)) return;
  groups_.assign(n, re2::StringPiece());
  groups_[0] = match;
}

MaybeBytes GroupData::operator()(int group) {
  if (!searched_) search();
  if (static_cast<std::size_t>(group) >= groups_.size()) return std::string();
  if (!known_[group]) {
    known_[group] = true;
    const re2::StringPiece g = groups_[group];
    if (g.data()) memo_[group].emplace(g.data(), g.size());
  }
  return memo_[group];
}

namespace engine {

const RE2::Options& Options() {
  static const RE2::Options options = [] {
    RE2::Options o(RE2::Quiet);
    o.set_encoding(RE2::Options::EncodingLatin1);
    return o;
  }();
  return options;
}

std::unique_ptr<const RE2> CompileOrDie(std::string_view text) {
  auto re = std::make_unique<const RE2>(piece(text), Options());
  if (!re->ok()) {
    const std::string line =
        "regex: invalid pattern \"" + EscapeControls(text) + "\": " + EscapeControls(re->error()) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::abort();
  }
  return re;
}

namespace {

// The walk itself, as a template so the hot loops call `fn` directly.
template <class Fn>
void forEachMatch(const RE2& re, std::string_view str, Fn&& fn) {
  str = nonNull(str);
  const re2::StringPiece text = piece(str);
  re2::StringPiece m;
  std::size_t pos = 0;
  std::size_t lastEnd = std::string_view::npos;
  while (pos <= str.size()) {
    if (!re.Match(text, pos, str.size(), RE2::UNANCHORED, &m, 1)) return;
    const std::size_t s = m.data() - str.data();
    const std::size_t e = s + m.size();
    if (s == e && s == lastEnd) {  // empty match right after the previous one
      pos = s + 1;
      continue;
    }
    if (!fn(s, e)) return;
    lastEnd = e;
    pos = s == e ? e + 1 : e;
  }
}

// The one match-and-append loop: copies the text between matches and what
// `fn` gives for each match; absent from `fn` ends the replacing there.
template <class Fn>
std::string replaceMatches(const RE2& re, std::string_view str, Fn&& fn) {
  str = nonNull(str);
  std::string out;
  std::size_t trim = 0;
  forEachMatch(re, str, [&](std::size_t s, std::size_t e) {
    out.append(str, trim, s - trim);
    trim = e;
    MaybeBytes r = fn(s, e);
    if (!r) return false;  // this match dropped, the rest copied below
    out += *r;
    return true;
  });
  out.append(str, trim);
  return out;
}

}  // namespace

void ForEachMatch(const RE2& re, std::string_view str,
                  const std::function<bool(std::size_t, std::size_t)>& fn) {
  forEachMatch(re, str, fn);
}

std::string ReplaceMatches(const RE2& re, std::string_view str,
                           const std::function<MaybeBytes(std::size_t, std::size_t)>& fn) {
  return replaceMatches(re, str, fn);
}

std::string RepFunc(const RE2& re, std::string_view str, const RepCallback& rep, bool visit) {
  str = nonNull(str);
  GroupData data(re, str, 0, 0);
  if (visit) {
    forEachMatch(re, str, [&](std::size_t s, std::size_t e) {
      data.Reset(s, e);
      return rep(data).has_value();
    });
    return {};
  }
  return replaceMatches(re, str, [&](std::size_t s, std::size_t e) {
    data.Reset(s, e);
    return rep(data);
  });
}

std::string RepStrComp(const RE2& re, const RE2& complexSel, std::string_view str,
                       std::string_view tmpl) {
  const std::uint64_t groups = re.NumberOfCapturingGroups() + 1;
  return RepFunc(
      re, str,
      [&](GroupData& data) -> MaybeBytes {
        return RepFunc(
            complexSel, tmpl,
            [&](GroupData& ref) -> MaybeBytes {
              if (!ref(1).value_or("").empty()) return ref(0);  // escaped: kept as written
              std::string digits = ref(2).value_or("");
              if (!digits.empty() && digits.front() == '{') digits = digits.substr(1, digits.size() - 2);
              std::uint64_t n = 0;
              const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
              if (ec != std::errc() || end != digits.data() + digits.size()) return std::string();
              if (n >= groups) return std::string();
              return data(static_cast<int>(n));  // absent ends the expansion here
            },
            false);
      },
      false);
}

std::string Escape(const RE2& escapeRe, std::string_view text) {
  text = nonNull(text);
  return replaceMatches(escapeRe, text, [&](std::size_t s, std::size_t e) -> MaybeBytes {
    std::string escaped(1, '\\');
    escaped.append(text, s, e - s);
    return escaped;
  });
}

}  // namespace engine
}  // namespace vs::regex
