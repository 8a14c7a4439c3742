// The certification post filter (apply_mask) per 10 ms frame at 48 kHz:
//  - test mode on, no detector holding: the three detectors (with the sort
//    of 158 values) and the silence gate on every frame;
//  - test mode on during a low-tone countdown: the suppression gains with
//    the exponential integral on 161 bins;
//  - test mode off: resynthesis and the two output sections only.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "TestMode.h"
#include "log.h"

namespace {

using qk::certmode::kHop;

// Frames of speech-like noise (no test signal), a 250 Hz tone over a
// faint floor (the countdown), and quiet noise for the reference.
struct Frames {
  std::vector<std::vector<float>> busy, tone, quiet;
  explicit Frames(int count) {
    std::mt19937 rng(5);
    std::normal_distribution<float> g(0.0f, 1.0f);
    float s = 0;
    for (int j = 0; j < count; ++j) {
      std::vector<float> b(kHop), t(kHop), q(kHop);
      for (int i = 0; i < kHop; ++i) {
        s = 0.7f * s + 0.3f * g(rng);
        b[size_t(i)] = 0.05f * s;
        t[size_t(i)] = 0.5f * std::sin(2.0f * float(M_PI) * 250.0f * float(j * kHop + i) / 48000.0f) + 0.01f * g(rng);
        q[size_t(i)] = 1e-4f * g(rng);
      }
      busy.push_back(b);
      tone.push_back(t);
      quiet.push_back(q);
    }
  }
};

struct Release {
  void operator()(TestModeState* s) const { qk::certmode::release_test_mode(s); }
};

void run(benchmark::State& state, unsigned char mode, bool countdown) {
  log_set_quiet(1);
  static const Frames frames(64);
  std::unique_ptr<TestModeState, Release> f(distortion_testmode_Init(0.85f, 1.05f));
  std::vector<float> mask(kHop), out(kHop);
  const auto& line = countdown ? frames.tone : frames.busy;
  if (countdown) {
    // Start the countdown and get past its first 200 frames.
    for (int j = 0; j < 260; ++j)
      apply_mask(f.get(), line[size_t(j % 64)].data(), frames.busy[size_t(j % 64)].data(),
                 frames.quiet[size_t(j % 64)].data(), mask.data(), 1, out.data());
    if (f->low_tone_countdown == 0 || f->low_tone_countdown > qk::certmode::kLowToneQuiet) {
      state.SkipWithError("no countdown");
      return;
    }
  }
  size_t j = 0;
  for (auto _ : state) {
    apply_mask(f.get(), line[j].data(), frames.busy[j].data(), frames.quiet[j].data(), mask.data(), mode,
               out.data());
    benchmark::DoNotOptimize(out.data());
    j = (j + 1) % 64;
    // The countdown lasts 15000 frames; start over before it ends.
    if (countdown && f->low_tone_countdown < 1000) f->low_tone_countdown = qk::certmode::kLowToneQuiet;
  }
}

void BM_ApplyMaskTestMode(benchmark::State& state) { run(state, 1, false); }
void BM_ApplyMaskCountdown(benchmark::State& state) { run(state, 1, true); }
void BM_ApplyMaskModeOff(benchmark::State& state) { run(state, 0, false); }

BENCHMARK(BM_ApplyMaskTestMode);
BENCHMARK(BM_ApplyMaskCountdown);
BENCHMARK(BM_ApplyMaskModeOff);

}  // namespace

BENCHMARK_MAIN();
