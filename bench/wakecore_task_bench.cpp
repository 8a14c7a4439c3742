// The keyword task's synchronous path beside the engine frame it wraps:
// the difference is the task's own cost (delay line, merge, copies).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "qorvak_wakecore.h"
#include "qorvak_wakecore_task.h"

namespace {

// The fixed seed makes the samples identical on every run, so timings from separate runs compare
// on equal input.
std::vector<float> noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-0.1f, 0.1f);
  std::vector<float> v(n);
  for (float& x : v) x = u(rng);
  return v;
}

void BM_TaskSyncPath(benchmark::State& state) {
  QKProcessTask* t = qorvak_new_qktask(nullptr, 1);
  qorvak_set_enable_log(t, 0);
  // Argument 1 sets a 320-sample delay; argument 0 skips the call, leaving the task's initial
  // setting.
  if (state.range(0)) qorvak_set_delay_samples(t, 320);
  // Separate seeds keep near and far from being the same signal. The index wraps after 64 frames:
  // f = 65 reads from offset 320 again.
  const std::vector<float> near = noise(320 * 64, 1), far = noise(320 * 64, 2);
  std::vector<float> out(320);
  int f = 0;
  for (auto _ : state) {
    qorvak_audio_process(t, &near[320 * (f % 64)], &far[320 * (f % 64)], 320, out.data(), 500);
    ++f;
    benchmark::DoNotOptimize(out.data());
  }
  // The log switch takes the task, so it has to be restored before the task is deleted.
  qorvak_set_enable_log(t, 1);
  qorvak_delete_qktask(t);
}
BENCHMARK(BM_TaskSyncPath)->ArgName("delay")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_EngineFrame(benchmark::State& state) {
  QKProcessTask* t = qorvak_new_qktask(nullptr, 1);  // the same log state as above
  qorvak_set_enable_log(t, 0);
  AiotHandle* e = qorvak_aiot_init();
  const std::vector<float> in = noise(640 * 64, 3);
  std::vector<float> out(160);
  int f = 0;
  for (auto _ : state) {
    // Each call takes 640 floats, as many as the 320 near plus 320 far samples above.
    qorvak_aiot_test(e, &in[640 * (f++ % 64)], 640, out.data(), 1, 500);
    benchmark::DoNotOptimize(out.data());
  }
  qorvak_aiot_free(e);
  qorvak_set_enable_log(t, 1);
  qorvak_delete_qktask(t);
}
BENCHMARK(BM_EngineFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
