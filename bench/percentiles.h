// Latency percentiles of single calls as benchmark counters.
#pragma once
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace qkbench {

// Sorts the latencies and reports p50_us, p99_us and max_us.
inline void report_percentiles(benchmark::State& state, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  auto pct = [&](double p) { return us.empty() ? 0.0 : us[size_t(p * (us.size() - 1))]; };
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  state.counters["p99.9_us"] = pct(0.999);
  state.counters["max_us"] = us.empty() ? 0.0 : us.back();
}

}  // namespace qkbench
