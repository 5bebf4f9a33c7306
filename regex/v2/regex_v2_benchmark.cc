// Costs of the compiler's cached path and of building a bracket placeholder.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "regex/v2/common/type_conv.h"
#include "regex/v2/internal/package.h"
#include "regex/v2/regex.h"

namespace {

namespace common = vs::regex::v2::common;

// A text with a comment, brackets and a parameter: every pass has work the
// first time, and only the parameter pass after that.
const std::string kText = R"((?#name)^[A-Za-z0-9_\-]+\.[a-z]{2,4}$%1)";

void BM_CompRECached(benchmark::State& state) {
  (void)vs::regex::v2::internal::compRE(kText, {"x"});
  for (auto _ : state) benchmark::DoNotOptimize(vs::regex::v2::internal::compRE(kText, {"x"}));
}
BENCHMARK(BM_CompRECached);

void BM_CompRECachedNoParameters(benchmark::State& state) {
  // No percent sign: the parameter pass is skipped.
  const std::string text = "[<>&]";
  (void)vs::regex::v2::internal::compRE(text, {});
  for (auto _ : state) benchmark::DoNotOptimize(vs::regex::v2::internal::compRE(text, {}));
}
BENCHMARK(BM_CompRECachedNoParameters);

void BM_CompCached(benchmark::State& state) {
  (void)vs::regex::v2::Comp(kText, {"x"});
  for (auto _ : state) benchmark::DoNotOptimize(vs::regex::v2::Comp(kText, {"x"}));
}
BENCHMARK(BM_CompCached);

void BM_RewriteUncached(benchmark::State& state) {
  std::int64_t i = 0;
  for (auto _ : state) {
    // A new text each time misses the text cache (and grows it: the figure
    // includes the store).
    benchmark::DoNotOptimize(vs::regex::v2::internal::compRE(kText + std::to_string(i++), {"x"}));
  }
}
BENCHMARK(BM_RewriteUncached);

void BM_ToStringCharCode(benchmark::State& state) {
  const common::Any percent(std::int32_t{37});
  for (auto _ : state) benchmark::DoNotOptimize(common::ToString(percent));
}
BENCHMARK(BM_ToStringCharCode);

void BM_ToStringIndex(benchmark::State& state) {
  const common::Any index(common::Int{12});
  for (auto _ : state) benchmark::DoNotOptimize(common::ToString(index));
}
BENCHMARK(BM_ToStringIndex);

void BM_JoinBytesPlaceholder(benchmark::State& state) {
  const common::Any percent(std::int32_t{37});
  const common::Any bang(std::int32_t{33});
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        common::JoinBytes({percent, bang, common::Any(common::Int{12}), bang, percent}));
  }
}
BENCHMARK(BM_JoinBytesPlaceholder);

void BM_PlaceholderByHand(benchmark::State& state) {
  // The same bytes without the conversions, for scale.
  for (auto _ : state) benchmark::DoNotOptimize("%!" + std::to_string(12) + "!%");
}
BENCHMARK(BM_PlaceholderByHand);

}  // namespace

BENCHMARK_MAIN();
