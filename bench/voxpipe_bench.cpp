// Task-engine overhead per 10 ms block at 48 kHz stereo: an empty pipeline
// (input -> output) at 48 kHz and one at 16 kHz (resampling both ways), for
// a synchronous and an asynchronous task.
#include <benchmark/benchmark.h>

#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "qorvak_voxpipe.h"

namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr size_t kBlock = kRate / 100 * kChannels;

std::string emptyPipeline(int rate) {
  return "{\"common_param\":{\"samplerate\":" + std::to_string(rate) +
         ",\"mic_num\":2,\"ref_num\":0,\"ori_frame_ms\":10,\"fb_scale_factor\":1,"
         "\"fb_item_scale_factor\":1},\"io_desc\":{\"data_type\":\"f32\",\"mic_input_file\":\"\","
         "\"ref_input_file\":\"\",\"output_file\":\"\"},\"modules_params\":[{\"module_name\":"
         "\"input\",\"module_frame_ms\":10,\"depend\":[\"\"],\"output\":[\"mic\"]},{\"module_name\":"
         "\"output\",\"module_frame_ms\":10,\"depend\":[\"input.mic.float.0\"],\"output\":[]}]}";
}

void* makeTask(const char* key, bool async, int pipelineRate) {
  // The per-frame lines are for debugging sessions, not for timing.
  log_set_level(LOG_WARN);
  void* t = qorvak_new_qktask(key, async ? 1 : 0);
  qorvak_set_samplerate(t, kRate);
  qorvak_set_channels(t, kChannels);
  qorvak_reset_pipeline(t, emptyPipeline(pipelineRate).c_str());
  return t;
}

std::vector<float> signal() {
  std::vector<float> v(kBlock);
  for (size_t i = 0; i < v.size(); ++i) v[i] = 0.001f * static_cast<float>(i % 97);
  return v;
}

void BM_Sync(benchmark::State& state) {
  const int pipelineRate = static_cast<int>(state.range(0));
  void* t = makeTask(("bench_sync_" + std::to_string(pipelineRate)).c_str(), false, pipelineRate);
  auto in = signal();
  std::vector<float> out(kBlock);
  for (auto _ : state) {
    qorvak_audio_process_float(t, in.data(), kBlock, nullptr, 0, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  qorvak_delete_qktask(&t);
}
BENCHMARK(BM_Sync)->Arg(48000)->Arg(16000)->Unit(benchmark::kMicrosecond);

// One block written and its output collected: caller cost plus the
// worker's step and hand-over.
void BM_Async(benchmark::State& state) {
  const int pipelineRate = static_cast<int>(state.range(0));
  void* t = makeTask(("bench_async_" + std::to_string(pipelineRate)).c_str(), true, pipelineRate);
  auto in = signal();
  std::vector<float> out(kBlock);
  for (auto _ : state) {
    qorvak_write_audio(t, in.data(), kBlock);
    size_t got = 0;
    while (got < kBlock) {
      int n = qorvak_read_buffer(t, out.data() + got, kBlock - got, nullptr, false);
      if (n == 0) std::this_thread::yield();
      got += static_cast<size_t>(n);
    }
    benchmark::DoNotOptimize(out.data());
  }
  qorvak_delete_qktask(&t);
}
BENCHMARK(BM_Async)->Arg(48000)->Arg(16000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The caller's side alone: write a block and take a padded block back,
// as a real-time thread would, never waiting for the worker.
void BM_AsyncCaller(benchmark::State& state) {
  void* t = makeTask("bench_async_caller", true, 48000);
  auto in = signal();
  std::vector<float> out(kBlock);
  for (auto _ : state) {
    qorvak_write_audio(t, in.data(), kBlock);
    qorvak_read_buffer(t, out.data(), kBlock, nullptr, true);
    benchmark::DoNotOptimize(out.data());
  }
  qorvak_delete_qktask(&t);
}
BENCHMARK(BM_AsyncCaller)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
