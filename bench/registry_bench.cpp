// Registry stand-in: one value read and one value write, each with the
// key opened and closed as the service's helpers do.
#include <benchmark/benchmark.h>

#include "platform/registry.h"
#include "test_root.h"

namespace {

using namespace platform::reg;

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
    ++v;
    set_value(w, "Theta", kDword, &v, 4);
    close_key(w);
  }
}
BENCHMARK(BM_WriteDword);

}  // namespace

BENCHMARK_MAIN();
