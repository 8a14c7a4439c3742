// The speech task's synchronous frame against the engine called directly:
// the difference is the task's overhead (interleaving, scaling, delay line).
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "qorvak_voxcore2.h"
#include "qorvak_voxcore2_task.h"

#include "../engines/voxcore2/task_defaults.h"

namespace {

// The seed only shifts the phase: signal(7) at sample i equals signal(1) at sample i + 6, so the
// reference used below is the microphone tone six samples ahead.
std::vector<float> signal(unsigned seed) {
  std::vector<float> v(960);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = 0.2f * std::sin(0.05f * static_cast<float>(i + seed));
  return v;
}

void BM_TaskSyncFrame(benchmark::State& state) {
  QKProcessTask* t = speech_qorvak_new_qktask(nullptr, true);
  speech_qorvak_set_enable_log(t, false);
  // Set once before the timed loop, so only the per-frame cost of the delay counts; the argument
  // 960 is as long as one whole call's buffer.
  speech_qorvak_set_delay_samples(t, static_cast<int>(state.range(0)));
  const auto mic = signal(1), ref = signal(7);
  std::vector<float> out(960);
  for (auto _ : state) {
    speech_qorvak_speech_process(t, mic.data(), ref.data(), 960, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  speech_qorvak_set_enable_log(t, true);
  speech_qorvak_delete_qktask(t);
}
BENCHMARK(BM_TaskSyncFrame)->Arg(0)->Arg(960);

void BM_DirectEngineFrame(benchmark::State& state) {
  AiotHandle* e = qorvak_aiot_init();
  qk::vc2::configure_task_defaults(e);
  // Two 960-sample halves back to back, passed below as separate pointers. The amplitude is 6000
  // here, against 0.2 for the task's input.
  std::vector<float> planar(1920), out16(480), out48(480);
  for (std::size_t i = 0; i < planar.size(); ++i) planar[i] = 6000.0f * std::sin(0.05f * static_cast<float>(i));
  for (auto _ : state) {
    qorvak_aiot_test(e, planar.data(), planar.data() + 960, out16.data(), nullptr);
    // Timed together with the engine call, whose out16 it reads, so the order matters.
    resampler_16_48_spx(e, out16.data(), out48.data(), 1);
    benchmark::DoNotOptimize(out48.data());
  }
  qorvak_aiot_free(e);
}
BENCHMARK(BM_DirectEngineFrame);

}  // namespace

BENCHMARK_MAIN();
