// The module host's FFT and the packed real FFT, with FFTW's real
// transforms of the same sizes (planned with FFTW_MEASURE) for comparison.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <random>
#include <vector>

#include "qk_packedfft.h"
#include "qorvak_fft.h"

namespace {

// Times each transform on noise from a fixed seed, with allocation and planning kept outside the
// timed loop. The host's calls take the size each time, the packed ones need a plan that is
// created before and destroyed after the loop, and the FFTW ones work on the arrays bound to their
// plan. For FFTW the order is therefore plan, fill, execute, then destroy the plan and free the
// arrays. Input and output are separate buffers throughout.
std::vector<float> noise(int n) {
  std::mt19937 rng(42);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

void BM_QorvakFft(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<float> x = noise(n);
  // n + 2 floats have room for the n / 2 + 1 complex bins of a real signal: 481 bins, or 962
  // floats, for n = 960.
  std::vector<float> spec(n + 2);
  for (auto _ : state) {
    qorvak_fft(x.data(), n, spec.data());
    benchmark::DoNotOptimize(spec.data());
  }
}
BENCHMARK(BM_QorvakFft)->Arg(960)->Arg(1536);

void BM_QorvakIfft(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<float> spec = noise(n + 2);
  std::vector<float> out(n);
  for (auto _ : state) {
    qorvak_ifft(spec.data(), n, out.data());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_QorvakIfft)->Arg(960)->Arg(1536);

void BM_PackedForward(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  qk::pfft::Plan* plan = qk::pfft::init(n);
  const std::vector<float> x = noise(n);
  // The packed form needs only n floats, since the first and last bins of an even-length real
  // transform are purely real: for n = 128 that is 2 + 2 * 63 = 128.
  std::vector<float> out(n);
  for (auto _ : state) {
    qk::pfft::forward(plan, x.data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  qk::pfft::destroy(plan);
}
BENCHMARK(BM_PackedForward)->Arg(128)->Arg(960)->Arg(1536);

void BM_PackedInverse(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  qk::pfft::Plan* plan = qk::pfft::init(n);
  const std::vector<float> x = noise(n);
  std::vector<float> out(n);
  for (auto _ : state) {
    qk::pfft::inverse(plan, x.data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  qk::pfft::destroy(plan);
}
BENCHMARK(BM_PackedInverse)->Arg(128)->Arg(960)->Arg(1536);

void BM_FftwR2c(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  float* in = fftwf_alloc_real(n);
  fftwf_complex* out = fftwf_alloc_complex(n / 2 + 1);
  fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, in, out, FFTW_MEASURE);
  const std::vector<float> x = noise(n);
  // The input is copied in only after planning, because FFTW_MEASURE runs trial transforms that
  // overwrite both arrays. Filled earlier, the noise would be lost.
  for (int i = 0; i < n; ++i) in[i] = x[i];
  for (auto _ : state) {
    fftwf_execute(plan);
    benchmark::DoNotOptimize(out);
  }
  fftwf_destroy_plan(plan);
  fftwf_free(out);
  fftwf_free(in);
}
BENCHMARK(BM_FftwR2c)->Arg(128)->Arg(960)->Arg(1536);

void BM_FftwC2r(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  fftwf_complex* in = fftwf_alloc_complex(n / 2 + 1);
  float* out = fftwf_alloc_real(n);
  // Keep the spectrum intact between runs, like the transforms above.
  fftwf_plan plan =
      fftwf_plan_dft_c2r_1d(n, in, out, FFTW_MEASURE | FFTW_PRESERVE_INPUT);
  const std::vector<float> x = noise(n + 2);
  // The loop includes k = n / 2, so it fills n / 2 + 1 bins and its last pass reads x[n] and x[n +
  // 1]; hence the n + 2 noise values. It too must follow the planning.
  for (int k = 0; k <= n / 2; ++k) {
    in[k][0] = x[2 * k];
    in[k][1] = x[2 * k + 1];
  }
  for (auto _ : state) {
    fftwf_execute(plan);
    benchmark::DoNotOptimize(out);
  }
  fftwf_destroy_plan(plan);
  fftwf_free(out);
  fftwf_free(in);
}
BENCHMARK(BM_FftwC2r)->Arg(128)->Arg(960)->Arg(1536);

// The module host's transform is a complex one fed zero imaginary parts,
// so FFTW's complex transform of the same size is its like-for-like
// counterpart.
void BM_FftwC2c(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  fftwf_complex* in = fftwf_alloc_complex(n);
  fftwf_complex* out = fftwf_alloc_complex(n);
  fftwf_plan plan = fftwf_plan_dft_1d(n, in, out, FFTW_FORWARD, FFTW_MEASURE);
  const std::vector<float> x = noise(n);
  // Filled after planning for the same reason as in the real transform. The out-of-place complex
  // transform leaves its input intact by default, so every iteration works on the same signal.
  for (int i = 0; i < n; ++i) {
    in[i][0] = x[i];
    in[i][1] = 0.0f;
  }
  for (auto _ : state) {
    fftwf_execute(plan);
    benchmark::DoNotOptimize(out);
  }
  fftwf_destroy_plan(plan);
  fftwf_free(out);
  fftwf_free(in);
}
BENCHMARK(BM_FftwC2c)->Arg(960)->Arg(1536);

}  // namespace

BENCHMARK_MAIN();
