// Registry stand-in: one value read and one value write, each with the
// key opened and closed as the service's helpers do; and the latency of
// such writes with 1 or 8 threads writing at once, as the service's RPC
// workers do for SetRMS.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>
#include <vector>

#include "percentiles.h"
#include "platform/registry.h"
#include "test_root.h"

namespace {

using namespace platform::reg;

// Measures reads and writes of a 4-byte registry value under one key, each operation opening and
// closing its own handle. Every benchmark first makes a ScopedRoot and creates the key in it,
// since the timed code only opens the key. The first two time a loop on one thread; the last
// collects a latency for each write from several threads and reports percentiles.
constexpr const char* kKey = "SOFTWARE\\WOW6432Node\\QorvakStatus";

void BM_ReadDword(benchmark::State& state) {
  qktest::ScopedRoot root;
  Key k;
  create_key(kLocalMachine, kKey, kAllAccess, &k);
  uint32_t v = 1;
  set_value(k, "EnableLog", kDword, &v, 4);
  close_key(k);
  for (auto _ : state) {
    Key r;
    open_key(kLocalMachine, kKey, kQueryValue, &r);
    uint32_t got = 0, size = 4, type = 0;
    query_value(r, "EnableLog", &type, &got, &size);
    close_key(r);
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_ReadDword);

void BM_WriteDword(benchmark::State& state) {
  qktest::ScopedRoot root;
  Key k;
  create_key(kLocalMachine, kKey, kAllAccess, &k);
  close_key(k);
  uint32_t v = 0;
  for (auto _ : state) {
    Key w;
    open_key(kLocalMachine, kKey, kWrite, &w);
    // Counting up makes each write store a value different from the one before.
    ++v;
    set_value(w, "Theta", kDword, &v, 4);
    close_key(w);
  }
}
BENCHMARK(BM_WriteDword);

void BM_WriteDwordLatency(benchmark::State& state) {
  qktest::ScopedRoot root;
  Key k;
  create_key(kLocalMachine, kKey, kAllAccess, &k);
  close_key(k);
  const int writers = int(state.range(0));
  constexpr int kPerWriter = 500;
  std::vector<double> all_us;
  for (auto _ : state) {
    std::vector<std::vector<double>> per(writers);
    std::vector<std::thread> threads;
    for (int t = 0; t < writers; ++t) {
      // Each thread appends only to its own vector, so no lock disturbs the timing, and the
      // reserve keeps push_back from reallocating. t is captured by value because the loop goes on
      // changing it.
      threads.emplace_back([&per, t] {
        per[t].reserve(kPerWriter);
        for (uint32_t v = 0; v < kPerWriter; ++v) {
          const auto t0 = std::chrono::steady_clock::now();
          Key w;
          open_key(kLocalMachine, kKey, kWrite, &w);
          set_value(w, "RMSLevel", kDword, &v, 4);
          close_key(w);
          const auto t1 = std::chrono::steady_clock::now();
          per[t].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        }
      });
    }
    for (auto& t : threads) t.join();
    for (auto& p : per) all_us.insert(all_us.end(), p.begin(), p.end());
  }
  qkbench::report_percentiles(state, all_us);
  state.SetItemsProcessed(int64_t(all_us.size()));
}
// Real time is used because the main thread mostly waits in join. Five iterations with 8 writers
// give 5 * 8 * 500 = 20000 latencies, so p99.9 rests on about 20 slower calls.
BENCHMARK(BM_WriteDwordLatency)->Arg(1)->Arg(8)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
