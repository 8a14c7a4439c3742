// The two-microphone engine per 10 ms frame (separation frames apart from
// the others), one separation block, and the Speex-FFT wrapper against the
// raw packed transform it sits on.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <vector>

#include "blocks.h"
#include "qk_packedfft.h"
#include "qorvak_voxcore2.h"
#include "tests/engine_fields.h"

namespace {

std::vector<float> noise(int n, float amp, unsigned seed = 42) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-amp, amp);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

AiotHandle* make_engine() {
  AiotHandle* e = qorvak_aiot_init();
  qk::vc2test::set_fields(e);
  std::FILE* keep = stdout;
  stdout = std::fopen("/dev/null", "w");  // the config line
  qorvak_aiot_config(e);
  std::fclose(stdout);
  stdout = keep;
  return e;
}

// range(0): 1 = only the frames that run the separation block (every
// fourth), 0 = only the other three.
void BM_AiotTestFrame(benchmark::State& state) {
  const bool separation = state.range(0) == 1;
  AiotHandle* e = make_engine();
  const std::vector<float> mic = noise(960, 8000.0f), ref = noise(960, 800.0f, 7);
  std::vector<float> out(160), out48(480);
  long frame = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Step to the kind of frame being measured.
    while (((frame + 1) % 4 == 0) != separation) {
      qorvak_aiot_test(e, mic.data(), ref.data(), out.data(), nullptr);
      ++frame;
    }
    state.ResumeTiming();
    qorvak_aiot_test(e, mic.data(), ref.data(), out.data(), nullptr);
    resampler_16_48_spx(e, out.data(), out48.data(), 1);
    ++frame;
    benchmark::DoNotOptimize(out48.data());
  }
  qorvak_aiot_free(e);
}
BENCHMARK(BM_AiotTestFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_BssBlock(benchmark::State& state) {
  BssState* st = arrayProcessBSS_create();
  st->alpha = 0.999f;
  st->gamma = 0.8f;
  const std::vector<float> in = noise(1280, 8000.0f);
  std::vector<float> work(1280), spec(2 * 641 * 2), out(1280);
  for (auto _ : state) {
    work = in;
    arrayProcessBSS_process(st, work.data(), spec.data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  arrayProcessBSS_free(st);
}
BENCHMARK(BM_BssBlock)->Unit(benchmark::kMicrosecond);

// Forward then inverse through the wrapper (half spectrum, scaling,
// bad-bin scan) ...
void BM_WrapperRoundTrip(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  QorvakFftSetup* setup = Qorvak_spxfft_init(n);
  const std::vector<float> x = noise(n, 1000.0f);
  std::vector<float> spec(n + 2), back(n);
  for (auto _ : state) {
    Qorvak_spxfft_float(setup, x.data(), spec.data());
    Qorvak_spxIfft_float(setup, spec.data(), back.data());
    benchmark::DoNotOptimize(back.data());
  }
  Qorvak_spxfft_destroy(setup);
}
BENCHMARK(BM_WrapperRoundTrip)->Arg(320)->Arg(1280);

// ... and the raw packed transform it sits on.
void BM_RawRoundTrip(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  qk::pfft::Plan* plan = qk::pfft::init(n);
  const std::vector<float> x = noise(n, 1000.0f);
  std::vector<float> spec(n), back(n);
  for (auto _ : state) {
    qk::pfft::forward(plan, x.data(), spec.data());
    qk::pfft::inverse(plan, spec.data(), back.data());
    benchmark::DoNotOptimize(back.data());
  }
  qk::pfft::destroy(plan);
}
BENCHMARK(BM_RawRoundTrip)->Arg(320)->Arg(1280);

}  // namespace

BENCHMARK_MAIN();
