// Per-frame cost of the full-band post filter and the front noise
// suppressor (10 ms frames).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "core/front_ns.h"
#include "qk_fbns.h"

namespace {

// Times one frame of the post filter and one of the front suppressor on Gaussian spectra from
// fixed seeds, two floats per bin. Each state is allocated on the heap, zeroed and then
// initialised for its rate before timing starts, and the iterations go on using that one state.
std::vector<float> noisy_spectrum(int bins, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 10.0f);
  std::vector<float> v(2 * size_t(bins));
  for (float& x : v) x = g(rng);
  return v;
}

void BM_FbNsProcess48k(benchmark::State& st) {
  auto s = std::make_unique<FB_NS_State>();
  std::memset(s.get(), 0, sizeof(FB_NS_State));
  FB_NS_init(s.get(), 48000);
  const auto spec = noisy_spectrum(481, 1);
  std::vector<float> mask(160);
  // The mask is a ramp from 0 to 0.9 that repeats every ten entries, so entry 27 holds 0.7 and the
  // filter meets many different gains.
  for (int k = 0; k < 160; ++k) mask[k] = float(k % 10) / 10.0f;
  for (auto _ : st) {
    FB_NS_process(s.get(), spec.data(), mask.data());
    benchmark::DoNotOptimize(s->gains[479]);
  }
}
BENCHMARK(BM_FbNsProcess48k);

void BM_FrontNsFrame(benchmark::State& st) {
  const int rate = int(st.range(0)), bins = rate / 100 + 1;
  auto s = std::make_unique<qk::hostnr::DnnNsState>();
  std::memset(s.get(), 0, sizeof(qk::hostnr::DnnNsState));
  qk::hostnr::dnn_ns_reset(s.get(), rate);
  const auto x = noisy_spectrum(bins, 2), noise = noisy_spectrum(bins, 3);
  std::vector<float> copy(2 * size_t(bins));
  for (auto _ : st) {
    benchmark::DoNotOptimize(qk::hostnr::dnn_ns_run(s.get(), rate, x.data(), noise.data(), copy.data()));
  }
}
BENCHMARK(BM_FrontNsFrame)->Arg(16000)->Arg(48000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
