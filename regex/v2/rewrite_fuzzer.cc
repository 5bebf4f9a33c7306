// Feeds arbitrary bytes through the compiler's rewriting steps and checks
// what must hold whatever the text: bracket normal forms only reorder bytes,
// text without any rewritable character comes through unchanged, and filling
// parameters never grows the text by more than the values it inserts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "regex/engine/engine.h"
#include "regex/v2/internal/rewrite.h"

namespace {

using vs::regex::v2::internal::RewritePatterns;

const RewritePatterns& patterns() {
  static const RewritePatterns* p =
      new RewritePatterns(vs::regex::v2::internal::CompileRewritePatterns());
  return *p;
}

void check(bool ok) {
  if (!ok) std::abort();
}

std::string sorted(std::string s) {
  std::sort(s.begin(), s.end());
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const RewritePatterns& p = patterns();

  const std::string rewritten = vs::regex::v2::internal::RewriteText(p, text);
  if (text.find_first_of("[%!(\\") == std::string::npos) check(rewritten == text);

  vs::regex::engine::ForEachMatch(*p.bracket, text, [&](std::size_t start, std::size_t end) {
    const std::string expr = text.substr(start, end - start);
    const std::string norm = vs::regex::v2::internal::NormaliseBracket(expr);
    check(norm.size() == expr.size());
    check(sorted(norm) == sorted(expr));
    check(norm.front() == '[' && norm.back() == ']');
    if (expr[1] == '^') check(norm[1] == '^');
    return true;
  });

  const std::vector<std::string> params = {"a.b", "%1", ""};
  std::size_t count = 0;
  vs::regex::engine::ForEachMatch(*p.param, rewritten, [&](std::size_t, std::size_t) {
    ++count;
    return true;
  });
  const std::string filled = vs::regex::v2::internal::FillParams(
      *p.param, rewritten, params, [](std::string_view v) { return std::string(v) + "\\"; });
  check(filled.size() <= rewritten.size() + count * 4);
  const std::string unfilled =
      vs::regex::v2::internal::FillParams(*p.param, rewritten, {}, [](std::string_view v) {
        return std::string(v);
      });
  check(unfilled.size() <= rewritten.size());
  return 0;
}
