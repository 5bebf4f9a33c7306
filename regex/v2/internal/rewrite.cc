#include "regex/v2/internal/rewrite.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <system_error>

#include "regex/v2/common/type_conv.h"

namespace vs::regex::v2::internal {
namespace {

using common::Any;

// Exact bytes of the four patterns.
constexpr std::string_view kCommentAndChars = R"((\\|)\(\?#.*?\)|%!|!%|\\[\\'])";
constexpr std::string_view kParam = R"((\\|)%(\{[0-9]+\}|[0-9]))";
constexpr std::string_view kBracket = R"(\[^?(\\[\\\]]|[^\]])+\])";
constexpr std::string_view kBracketRef = R"(%!([0-9]+|o|c)!%)";

// Stand-ins for the markers while brackets are cut out and put back.
constexpr std::string_view kOpenMarker = "%!o!%";   // for "%!"
constexpr std::string_view kCloseMarker = "%!c!%";  // for "!%"

std::string replaceAll(const RE2& re, std::string_view text,
                       const std::function<std::string(GroupData&)>& fn) {
  return engine::RepFunc(
      re, text, [&](GroupData& data) -> MaybeBytes { return fn(data); }, false);
}

template <class T>
bool parseWhole(std::string_view digits, T& out) {
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  return r.ec == std::errc() && r.ptr == digits.data() + digits.size();
}

std::string markCommentsAndChars(const RE2& re, std::string_view text) {
  return replaceAll(re, text, [](GroupData& data) -> std::string {
    std::string m = *data(0);
    if (m == "%!") return std::string(kOpenMarker);
    if (m == "!%") return std::string(kCloseMarker);
    if (m == "\\'") return "`";
    if (m[0] != '\\') return "";  // a comment
    return m;                     // an escaped comment, or an escaped backslash
  });
}

// The placeholder "%!N!%", built from character codes and the index the way
// the conversions build byte strings.
std::string placeholder(std::size_t index) {
  const Any percent(std::int32_t{37});
  const Any bang(std::int32_t{33});
  return common::JoinBytes({percent, bang, Any(common::Int{static_cast<std::int64_t>(index)}), bang,
                            percent})
      .str();
}

}  // namespace

RewritePatterns CompileRewritePatterns() {
  RewritePatterns p;
  p.commentAndChars = engine::CompileOrDie(kCommentAndChars);
  p.param = engine::CompileOrDie(kParam);
  p.bracket = engine::CompileOrDie(kBracket);
  p.bracketRef = engine::CompileOrDie(kBracketRef);
  return p;
}

std::string NormaliseBracket(std::string_view expr) {
  if (expr.size() < 2) return std::string(expr);  // never from the bracket pattern
  const std::size_t open = expr[1] == '^' ? 2 : 1;
  const std::string_view content =
      expr.size() > open ? expr.substr(open, expr.size() - 1 - open) : std::string_view();

  struct Part {
    std::string ref;  // the sort key
    std::string_view b;  // the entry as written
  };
  std::vector<Part> parts;
  for (std::size_t i = 0; i < content.size();) {
    const std::size_t left = content.size() - i - 1;  // characters after this one
    if (left >= 1 && content[i] == '\\') {
      parts.push_back({std::string(1, content[i + 1]), content.substr(i, 2)});
      i += 2;
    } else if (left >= 2 && content[i + 1] == '-') {
      parts.push_back({std::string{content[i], content[i + 2]}, content.substr(i, 3)});
      i += 3;
    } else {
      parts.push_back({std::string(1, content[i]), content.substr(i, 1)});
      i += 1;
    }
  }
  // std::string compares through char_traits<char>, which orders bytes as
  // unsigned values.
  std::stable_sort(parts.begin(), parts.end(), [](const Part& a, const Part& b) {
    if (a.ref.size() != b.ref.size()) return a.ref.size() > b.ref.size();
    return a.ref < b.ref;
  });

  // Sorting alone can change what the class means: a lone hyphen between two
  // characters turns them into a range ("[-%a]" would become "[%-a]"), and a
  // caret sorted to the front negates a class that was not negated ("[a^]"
  // would become "[^a]"). A hyphen is literal first in the class, and a caret
  // anywhere but first, so lone hyphens go to the front and a leading caret
  // entry to the back.
  std::stable_partition(parts.begin(), parts.end(), [](const Part& part) { return part.b == "-"; });
  if (open == 1 && parts.size() > 1 && parts.front().b.front() == '^') {
    std::rotate(parts.begin(), parts.begin() + 1, parts.end());
  }

  std::string out(expr.substr(0, open));
  for (const Part& part : parts) out += part.b;
  out += ']';
  return out;
}

std::string RewriteText(const RewritePatterns& p, std::string_view re) {
  std::string text = markCommentsAndChars(*p.commentAndChars, re);

  std::vector<std::string> brackets;
  text = replaceAll(*p.bracket, text, [&](GroupData& data) {
    brackets.push_back(*data(0));
    return placeholder(brackets.size() - 1);
  });
  for (std::string& b : brackets) b = NormaliseBracket(b);

  return replaceAll(*p.bracketRef, text, [&](GroupData& data) -> std::string {
    const std::string inner = *data(1);
    if (inner[0] == 'o') return "%!";
    if (inner[0] == 'c') return "!%";
    std::size_t index = 0;
    if (parseWhole(inner, index) && index < brackets.size()) return brackets[index];
    return "";
  });
}

std::string FillParams(const RE2& param, std::string_view text,
                       const std::vector<std::string>& params,
                       const std::function<std::string(std::string_view)>& escape) {
  // Every reference holds a percent sign; most texts hold none.
  if (text.find('%') == std::string_view::npos) return std::string(text);
  return replaceAll(param, text, [&](GroupData& data) -> std::string {
    std::string whole = *data(0);
    if (whole[0] == '\\') return whole;
    std::string_view number = whole;
    number.remove_prefix(1);  // the percent sign
    if (number.size() >= 2 && number.front() == '{' && number.back() == '}') {
      number = number.substr(1, number.size() - 2);
    }
    std::uint64_t n = 0;
    if (parseWhole(number, n) && n >= 1 && n <= params.size()) return escape(params[n - 1]);
    return "";
  });
}

}  // namespace vs::regex::v2::internal
