// What the wake2 module costs beyond its engine: one module frame (two
// frame-buffer loads, the microphone delay lines, the engine, the store)
// against the engine call alone on the same audio, far end silent and
// active. The difference is the module's overhead.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "log.h"
#include "qorvak_wakecore.h"
#include "tests/wake2_harness.h"

namespace {

constexpr int kFrames = 64;
constexpr uint32_t kFarCount = 100000;  // a count far from the frame index: no per-frame log lines

struct Audio {
  explicit Audio(bool far) : mic(kFrames * 320), ref(kFrames * 320), engine(kFrames * 640) {
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (float& v : mic) v = 0.05f * u(rng);
    for (float& v : ref) v = far ? 0.3f * u(rng) : 0.0f;
    for (int f = 0; f < kFrames; ++f) {
      std::copy_n(mic.begin() + f * 320, 320, engine.begin() + f * 640);
      std::copy_n(ref.begin() + f * 320, 320, engine.begin() + f * 640 + 320);
    }
  }
  std::vector<float> mic, ref, engine;
};

void BM_EngineOnly(benchmark::State& state) {
  const Audio a(state.range(0) != 0);
  AiotHandle* e = qorvak_aiot_init();
  qorvak_aiot_config(e);
  float out[160];
  int f = 0;
  for (int n = 0; n < 50; ++n) qorvak_aiot_test(e, a.engine.data() + (n % kFrames) * 640, 640, out, 0, kFarCount);
  for (auto _ : state) {
    qorvak_aiot_test(e, a.engine.data() + (f++ % kFrames) * 640, 640, out, 0, kFarCount);
    benchmark::DoNotOptimize(out);
  }
  qorvak_aiot_free(e);
}
BENCHMARK(BM_EngineOnly)->ArgName("far_active")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_Wake2Frame(benchmark::State& state) {
  const Audio a(state.range(0) != 0);
  log_set_quiet(1);
  qk::wake2test::Scenario s;
  s.param = R"({"qorvak_wake2":{"aec_addDelayms":20}})";
  qk::wake2test::Harness h(s);
  h.module().update_param(R"({"qorvak_wake2":{"kws_frame_count":100000}})");
  int f = 0;
  for (int n = 0; n < 50; ++n, ++f) h.frame(a.mic.data() + (f % kFrames) * 320, a.ref.data() + (f % kFrames) * 320);
  for (auto _ : state) {
    h.frame(a.mic.data() + (f % kFrames) * 320, a.ref.data() + (f % kFrames) * 320);
    ++f;
  }
}
BENCHMARK(BM_Wake2Frame)->ArgName("far_active")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
