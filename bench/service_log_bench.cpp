// Cost of a service log call below the minimum severity (no record built,
// no argument evaluated, nothing formatted) against one at the minimum,
// both with an argument that is expensive to make.
#include <benchmark/benchmark.h>

#include <string>

#include "logging/logging.h"

namespace {

std::wstring expensive_argument() {
  std::wstring text;
  for (int i = 0; i < 64; ++i) text += std::to_wstring(i * 7919) + L",";
  return text;
}

void set_up() {
  LoggingSettings s;
  s.destinations = LOG_TO_MEMORY;
  s.min_log_level = LS_WARNING;
  InitLogging(s);
}

void BM_BelowMinimum(benchmark::State& state) {
  set_up();
  for (auto _ : state) {
    SVC_LOGW(LS_INFO, "Bench::Below", L"values %s, count %d, ratio %.3f",
             expensive_argument().c_str(), 64, 0.5);
  }
}
BENCHMARK(BM_BelowMinimum);

void BM_AtMinimum(benchmark::State& state) {
  set_up();
  for (auto _ : state) {
    SVC_LOGW(LS_WARNING, "Bench::At", L"values %s, count %d, ratio %.3f",
             expensive_argument().c_str(), 64, 0.5);
  }
}
BENCHMARK(BM_AtMinimum);

void BM_AtMinimumCheapArguments(benchmark::State& state) {
  set_up();
  for (auto _ : state) SVC_LOGW(LS_WARNING, "Bench::At", L"count %d, ratio %.3f", 64, 0.5);
}
BENCHMARK(BM_AtMinimumCheapArguments);

}  // namespace

BENCHMARK_MAIN();
