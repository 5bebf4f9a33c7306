#include "regex/regex.h"

#include <string>
#include <utility>

#include "base/free_memory.h"
#include "regex/internal/caches.h"
#include "regex/internal/final_text.h"
#include "scheduler/scheduler.h"

namespace vs::regex {
namespace {

// The toolkit's own patterns, as their exact bytes.
constexpr std::string_view kQuoteText = R"(\\[\\'])";
constexpr std::string_view kCommentText = R"(\(\?\#.*?\))";
constexpr std::string_view kParamText = R"((\\|)(%\{[0-9]+\}|%[0-9]))";
constexpr std::string_view kComplexSelText = R"((\\|)\$([0-9]|\{[0-9]+\}))";
constexpr std::string_view kEscapeText = R"([\\\^\$\.\|\?\*\+\(\)\[\]\{\}\%])";

// The package-level state: the patterns are built once and only read after;
// the caches are safe for concurrent use on their own.
struct Package {
  Package();

  // Made before the patterns, whose compilation already goes through them.
  internal::PatternCaches caches;
  // Compiled straight through the engine: Comp's rewriting needs them.
  std::unique_ptr<const RE2> regReReplaceQuoteRE2;
  std::unique_ptr<const RE2> regReReplaceCommentRE2;
  std::unique_ptr<const RE2> regReReplaceParamRE2;
  // Compiled through Comp, which by then has the three above.
  RegexpPtr regComplexSel;
  RegexpPtr regEscape;
};

// A function-local static, so the toolkit starts when StartPackage (or a first
// use) reaches it, in an order the caller controls; C++ gives no order for
// globals across files. Its initialisation is thread-safe. Never destroyed:
// the scheduler's thread and late callers may use it until the process ends.
Package& package() {
  static Package& pkg = *new Package;
  return pkg;
}

// Returns the compiled per-index parameter pattern for `text`.
std::shared_ptr<const RE2> lookupParamPattern(Package& pkg, const std::string& text) {
  return pkg.caches.ParamPattern(text);
}

// Returns the handle cached for `finalText`, or null.
RegexpPtr getCache(Package& pkg, const std::string& finalText) { return pkg.caches.GetHandle(finalText); }

// Keeps `handle` for later compilations of `finalText`, on the compiling
// thread: a store is one insert into a concurrent map, which never waits for
// a lock held across other work, so the next Comp of the same text finds it.
void setCache(Package& pkg, const std::string& finalText, const RegexpPtr& handle) {
  pkg.caches.SetHandle(finalText, handle);
}

// Backslash-quote becomes a backtick; a double backslash is only skipped, so
// that its second backslash cannot start a quote escape.
void rewriteQuotes(const Package& pkg, std::string& text) {
  if (text.find("\\'") == std::string::npos) return;
  std::vector<std::pair<std::size_t, std::size_t>> matches;
  engine::ForEachMatch(*pkg.regReReplaceQuoteRE2, text, [&](std::size_t s, std::size_t e) {
    matches.emplace_back(s, e);
    return true;
  });
  for (auto it = matches.rbegin(); it != matches.rend(); ++it) {
    if (text[it->second - 1] != '\'') continue;
    text[it->first] = '\0';
    text[it->second - 1] = '`';
  }
  // The zero byte marks what to drop; one the text held before goes too.
  std::erase(text, '\0');
}

void removeComments(const Package& pkg, std::string& text) {
  if (text.find("(?#") == std::string::npos) return;
  text = engine::ReplaceMatches(*pkg.regReReplaceCommentRE2, text,
                                [](std::size_t, std::size_t) -> MaybeBytes { return std::string(); });
}

std::string paramPatternText(std::size_t n) {
  const std::string digits = std::to_string(n);
  if (digits.size() == 1) return R"((\\|)(%\{)" + digits + R"(\}|%)" + digits + ")";
  return R"((\\|)(%\{)" + digits + R"(\}))";
}

void fillParams(Package& pkg, std::string& text, const std::vector<std::string>& params) {
  for (std::size_t n = 1; n <= params.size(); ++n) {
    const std::shared_ptr<const RE2> re = lookupParamPattern(pkg, paramPatternText(n));
    const std::string value = engine::Escape(pkg.regEscape->RE(), params[n - 1]);
    text = engine::ReplaceMatches(*re, text, [&](std::size_t s, std::size_t e) -> MaybeBytes {
      return text[s] == '\\' ? text.substr(s, e - s) : value;
    });
  }
}

void dropLeftoverParams(const Package& pkg, std::string& text) {
  text = engine::ReplaceMatches(*pkg.regReReplaceParamRE2, text,
                                [&](std::size_t s, std::size_t e) -> MaybeBytes {
    return text[s] == '\\' ? text.substr(s, e - s) : std::string();
  });
}

std::string finalText(Package& pkg, std::string_view re, const std::vector<std::string>& params) {
  std::string text(re);
  rewriteQuotes(pkg, text);
  removeComments(pkg, text);
  fillParams(pkg, text, params);
  dropLeftoverParams(pkg, text);
  return text;
}

RegexpPtr comp(Package& pkg, std::string_view re, const std::vector<std::string>& params) {
  const std::string text = finalText(pkg, re, params);
  if (RegexpPtr cached = getCache(pkg, text)) return cached;
  auto handle = std::make_shared<const Regexp>(engine::CompileOrDie(text));
  setCache(pkg, text, handle);
  return handle;
}

Package::Package()
    : caches(SharedWallClock(), scheduler::Default()),
      regReReplaceQuoteRE2(engine::CompileOrDie(kQuoteText)),
      regReReplaceCommentRE2(engine::CompileOrDie(kCommentText)),
      regReReplaceParamRE2(engine::CompileOrDie(kParamText)),
      regComplexSel(comp(*this, kComplexSelText, {})),
      regEscape(comp(*this, kEscapeText, {})) {
  // Registering only inserts into the scheduler's list and never waits for
  // its thread, so the package is complete, check included, when this returns.
  caches.RegisterPurge(scheduler::Default(), FreeMemoryBytes);
}

}  // namespace

std::string Regexp::RepFunc(std::string_view str, const RepCallback& rep, const std::vector<bool>& blank) const {
  return engine::RepFunc(*re_, str, rep, !blank.empty());
}

std::string Regexp::RepStrComp(std::string_view str, std::string_view rep) const {
  return engine::RepStrComp(*re_, package().regComplexSel->RE(), str, rep);
}

std::string Regexp::RepStr(std::string_view str, std::string_view rep) const {
  std::string out(str);
  RE2::GlobalReplace(&out, *re_, re2::StringPiece(rep.data(), rep.size()));
  return out;
}

bool Regexp::Match(std::string_view str) const {
  return re_->Match(re2::StringPiece(str.data(), str.size()), 0, str.size(), RE2::UNANCHORED, nullptr, 0);
}

RegexpPtr Comp(std::string_view re, const std::vector<std::string>& params) {
  return comp(package(), re, params);
}

std::string Escape(std::string_view text) { return engine::Escape(package().regEscape->RE(), text); }

void StartPackage() { (void)package(); }

namespace internal {
std::string FinalText(std::string_view re, const std::vector<std::string>& params) {
  return finalText(package(), re, params);
}
}  // namespace internal

}  // namespace vs::regex
