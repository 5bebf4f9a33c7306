// Comp of a text compiled before against a fresh RE2 compile of the same
// text, and RepFunc against RE2::GlobalReplace over the same input.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "regex/regex.h"

namespace {

using vs::regex::GroupData;
using vs::regex::MaybeBytes;

// The daemon's count pattern, compiled for every chunk of scanner output.
constexpr char kCountPattern[] = R"((?i)infected\s+files:?\s*([0-9]+))";

void BM_CompRepeated(benchmark::State& state) {
  vs::regex::StartPackage();
  benchmark::DoNotOptimize(vs::regex::Comp(kCountPattern));
  for (auto _ : state) benchmark::DoNotOptimize(vs::regex::Comp(kCountPattern));
}
BENCHMARK(BM_CompRepeated);

void BM_RE2Compile(benchmark::State& state) {
  for (auto _ : state) {
    RE2 re(kCountPattern, vs::regex::engine::Options());
    benchmark::DoNotOptimize(re.ok());
  }
}
BENCHMARK(BM_RE2Compile);

// About 64 KiB of words with a number every few words.
std::string input() {
  std::string s;
  for (int i = 0; s.size() < 64 * 1024; ++i) s += "word" + std::to_string(i % 7) + " key=" + std::to_string(i) + "; ";
  return s;
}

constexpr char kPairPattern[] = "key=([0-9]+)";

void BM_RepFunc(benchmark::State& state) {
  const std::string text = input();
  const vs::regex::RegexpPtr re = vs::regex::Comp(kPairPattern);
  for (auto _ : state) {
    std::string out = re->RepFunc(text, [](GroupData& data) { return MaybeBytes("<" + *data(1) + ">"); });
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_RepFunc);

void BM_RE2GlobalReplace(benchmark::State& state) {
  const std::string text = input();
  const RE2 re(kPairPattern, vs::regex::engine::Options());
  for (auto _ : state) {
    std::string out = text;
    RE2::GlobalReplace(&out, re, "<\\1>");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_RE2GlobalReplace);

}  // namespace

BENCHMARK_MAIN();
