#include "regex/v2/regex.h"

#include "regex/v2/common/common.h"
#include "regex/v2/internal/package.h"
#include "regex/v2/internal/purge.h"
#include "regex/v2/internal/rewrite.h"

namespace vs::regex::v2 {
namespace internal {
namespace {

// The template-reference and escape patterns; the same texts as the first
// toolkit's, compiled through this toolkit's own Comp.
constexpr std::string_view kComplexSel = R"((\\|)\$([0-9]|\{[0-9]+\}))";
constexpr std::string_view kEscape = R"([\\\^\$\.\|\?\*\+\(\)\[\]\{\}\%])";

struct Package;
RegexpPtr comp(Package& p, std::string_view re, const std::vector<std::string>& params);

// Everything the toolkit keeps, made in this order when it starts. Written
// only by the constructor; the caches guard themselves.
struct Package {
  Package()
      : patterns(CompileRewritePatterns()),
        // The two own patterns go through comp(), which by now may use the
        // members above; they take no parameters, so comp() does not need
        // regEscape while it is still being made.
        regComplexSel(comp(*this, kComplexSel, {})),
        regEscape(comp(*this, kEscape, {})),
        purge(RealSleeper(), PurgeTargets{
                                 .freeMemory = common::SysFreeMemory,
                                 .delOld = {[this](auto t) { cache.DelOld(t); },
                                            [this](auto t) { compCache.DelOld(t); }},
                             }) {}

  const RewritePatterns patterns;
  common::CacheMap<RegexpPtr> cache;         // final text -> handle
  common::CacheMap<std::string> compCache;   // caller's text -> rewritten text
  const RegexpPtr regComplexSel;
  const RegexpPtr regEscape;
  PurgeLoop purge;  // last: purges the caches above
};

Package& package() {
  // Never destroyed: the purge loop and callers on other threads may use it
  // until the process ends.
  static Package* p = new Package;
  return *p;
}

std::string compRE(Package& p, std::string_view re, const std::vector<std::string>& params) {
  std::string text = p.compCache.Get(re);
  // An empty rewritten text reads like a miss; rewriting "" again is free.
  if (text.empty()) {
    text = RewriteText(p.patterns, re);
    p.compCache.Set(re, text);
  }
  return FillParams(*p.patterns.param, text, params, [&p](std::string_view value) {
    return engine::Escape(p.regEscape->RE(), value);
  });
}

RegexpPtr comp(Package& p, std::string_view re, const std::vector<std::string>& params) {
  const std::string final = compRE(p, re, params);
  if (RegexpPtr cached = p.cache.Get(final)) return cached;
  auto handle = std::make_shared<const Regexp>(engine::CompileOrDie(final),
                                               static_cast<std::int64_t>(final.size()));
  p.cache.Set(final, handle);
  return handle;
}

}  // namespace

std::string compRE(std::string_view re, const std::vector<std::string>& params) {
  return compRE(package(), re, params);
}

common::CacheMap<RegexpPtr>& cache() { return package().cache; }
common::CacheMap<std::string>& compCache() { return package().compCache; }

}  // namespace internal

std::string Regexp::RepFunc(std::string_view str, const RepCallback& rep,
                            const std::vector<bool>& blank) const {
  return engine::RepFunc(*re_, str, rep, !blank.empty());
}

std::string Regexp::RepStr(std::string_view str, std::string_view rep) const {
  return engine::RepStrComp(*re_, internal::package().regComplexSel->RE(), str, rep);
}

RegexpPtr Comp(std::string_view re, const std::vector<std::string>& params) {
  return internal::comp(internal::package(), re, params);
}

std::string Escape(std::string_view text) {
  return engine::Escape(internal::package().regEscape->RE(), text);
}

void StartPackage() { (void)internal::package(); }

}  // namespace vs::regex::v2
