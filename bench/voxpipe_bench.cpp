// Task-engine overhead per 10 ms block at 48 kHz stereo: an empty pipeline
// (input -> output) at 48 kHz and one at 16 kHz (resampling both ways), for
// a synchronous and an asynchronous task; how long the control calls of
// an asynchronous task take while its worker runs a 5 ms frame; and the
// shipped echo pipeline with the log as the library leaves it at load
// (DEBUG, into its file).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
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

// input -> test_block (spins spinUs per 10 ms frame) -> output.
std::string spinningPipeline(double gain, int spinUs) {
  char doc[1024];
  std::snprintf(
      doc, sizeof doc,
      "{\"common_param\":{\"samplerate\":48000,\"mic_num\":2,\"ref_num\":0,\"ori_frame_ms\":10,"
      "\"fb_scale_factor\":1,\"fb_item_scale_factor\":1},\"io_desc\":{\"data_type\":\"f32\","
      "\"mic_input_file\":\"\",\"ref_input_file\":\"\",\"output_file\":\"\"},\"modules_params\":["
      "{\"module_name\":\"input\",\"module_frame_ms\":10,\"depend\":[\"\"],\"output\":[\"mic\"]},"
      "{\"module_name\":\"test_block\",\"module_frame_ms\":10,\"depend\":[\"input.mic.float.0\"],"
      "\"output\":[\"out\"],\"param\":{\"test_block\":{\"gain\":%g,\"spin_us\":%d}}},"
      "{\"module_name\":\"output\",\"module_frame_ms\":10,\"depend\":[\"test_block.out.float.0\"],"
      "\"output\":[]}]}",
      gain, spinUs);
  return doc;
}

// Keeps the worker of an asynchronous task busy: blocks arrive faster than
// the 5 ms frames finish (the near queue drops its oldest audio when full),
// and the output is collected.
class Feeder {
 public:
  explicit Feeder(void* task) : mTask(task), mThread([this] { run(); }) {}
  ~Feeder() {
    mStop = true;
    mThread.join();
  }

 private:
  void run() {
    auto in = signal();
    std::vector<float> out(kBlock);
    while (!mStop.load()) {
      qorvak_write_audio(mTask, in.data(), kBlock);
      qorvak_read_buffer(mTask, out.data(), kBlock, nullptr, false);
      std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
  }
  void* mTask;
  std::atomic<bool> mStop{false};
  std::thread mThread;
};

// Control calls on an asynchronous task whose module spins 5 ms per frame:
// each call is timed alone, one per millisecond, so most land inside a
// frame. range(0): 0 parameter text, 1 reset to a cached document;
// range(1): the log level during the run (1 DEBUG as the library sets it at
// load, 3 WARN). Reported: mean per call, and the median, 99th percentile
// and worst call in microseconds.
void BM_AsyncControlWhileFrameRuns(benchmark::State& state) {
  const bool reset = state.range(0) == 1;
  void* t = makeTask(reset ? "bench_control_reset" : "bench_control_param", true, 48000);
  const std::string docs[2] = {spinningPipeline(1.0, 5000), spinningPipeline(0.5, 5000)};
  for (const auto& d : docs) qorvak_reset_pipeline(t, d.c_str());  // both cached
  log_set_level(static_cast<int>(state.range(1)));
  const std::string param = "{\"test_block\":{\"gain\":0.75}}";
  std::vector<double> took;
  took.reserve(static_cast<size_t>(state.max_iterations));
  {
    Feeder feeder(t);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    size_t i = 0;
    for (auto _ : state) {
      const auto start = std::chrono::steady_clock::now();
      if (reset)
        qorvak_reset_pipeline(t, docs[i++ % 2].c_str());
      else
        qorvak_set_module_parameter(t, param.c_str());
      const double t_call =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      state.SetIterationTime(t_call);
      took.push_back(t_call);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::sort(took.begin(), took.end());
  if (!took.empty()) {
    state.counters["median_us"] = took[took.size() / 2] * 1e6;
    state.counters["p99_us"] = took[took.size() * 99 / 100] * 1e6;
    state.counters["max_us"] = took.back() * 1e6;
  }
  log_set_level(LOG_WARN);
  qorvak_delete_qktask(&t);
}
BENCHMARK(BM_AsyncControlWhileFrameRuns)
    ->ArgsProduct({{0, 1}, {LOG_DEBUG, LOG_WARN}})
    ->ArgNames({"reset", "log"})
    ->UseManualTime()
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond);

// The library's own log file lives under a state root; give the run a
// private one with the debug folder present, as a debugging session has.
struct EchoLogFile {
  std::string root;
  FILE* file = nullptr;
  EchoLogFile() {
    char tmpl[] = "/tmp/qk_bench_XXXXXX";
    if (!mkdtemp(tmpl)) return;
    root = tmpl;
    mkdir((root + "/C").c_str(), 0755);
    mkdir((root + "/C/QorvakTest").c_str(), 0755);
    file = std::fopen((root + "/C/QorvakTest/log.txt").c_str(), "w");
    if (file) log_add_fp(file, 1);
    log_set_level(LOG_DEBUG);
  }
  ~EchoLogFile() {
    log_set_level(LOG_WARN);
    log_add_fp(nullptr, 0);
    if (file) std::fclose(file);
    std::error_code ec;
    if (!root.empty()) std::filesystem::remove_all(root, ec);
  }
};

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sync echo_48k per 10 ms block (stereo microphone, stereo reference: a far
// end heard back 20 ms late at half level under a little near-end noise).
// Each iteration times one block; median and p99 come from the per-block
// times of the run. Argument: 1 log at DEBUG into its file, 0 log off.
void BM_SyncEcho48k(benchmark::State& state) {
  const std::string docText = readText(QK_PIPELINE_DIR "/echo_48k.json");
  if (docText.empty()) {
    state.SkipWithError("pipelines/echo_48k.json not found");
    return;
  }
  EchoLogFile logFile;
  if (state.range(0) == 0) log_set_level(LOG_FATAL + 1);
  void* t = qorvak_new_qktask("bench_sync_echo48k", 0);
  qorvak_set_samplerate(t, kRate);
  qorvak_set_channels(t, kChannels);
  qorvak_set_far_samplerate(t, kRate);
  qorvak_set_far_channels(t, kChannels);
  qorvak_reset_pipeline(t, docText.c_str());

  constexpr size_t kBlocks = 200;  // 2 s of audio, played in a loop
  constexpr size_t kFrames = kRate / 100;
  constexpr size_t kDelay = kRate / 50;
  std::vector<float> far((kBlocks + 2) * kFrames), mic(kBlocks * kBlock), ref(kBlocks * kBlock);
  unsigned seed = 12345;
  auto noise = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return float(int32_t(seed) >> 8) / float(1 << 23);
  };
  for (size_t i = 0; i < far.size(); ++i)
    far[i] = 0.3f * noise() * float(0.5 + 0.5 * std::sin(2 * 3.14159265 * double(i) / kRate * 3));
  for (size_t i = 0; i < kBlocks * kFrames; ++i) {
    const float echo = i >= kDelay ? 0.5f * far[i - kDelay] : 0.0f;
    for (int c = 0; c < kChannels; ++c) {
      mic[i * kChannels + c] = echo + 0.01f * noise();
      ref[i * kChannels + c] = far[i];
    }
  }
  std::vector<float> out(kBlock);
  std::vector<double> times;
  times.reserve(1 << 16);
  size_t b = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    qorvak_audio_process_float(t, &mic[b * kBlock], kBlock, &ref[b * kBlock], kBlock, out.data());
    const auto t1 = std::chrono::steady_clock::now();
    const double us = std::chrono::duration<double, std::micro>(t1 - t0).count();
    state.SetIterationTime(us * 1e-6);
    if (times.size() < times.capacity()) times.push_back(us);
    b = (b + 1) % kBlocks;
    benchmark::DoNotOptimize(out.data());
  }
  // Evidence that the lines were really written: bytes of log per block.
  log_flush();
  if (logFile.file && state.iterations() > 0)
    state.counters["log_bytes_per_block"] = double(std::ftell(logFile.file)) / double(state.iterations());
  qorvak_delete_qktask(&t);
  if (!times.empty()) {
    std::sort(times.begin(), times.end());
    state.counters["median_us"] = times[times.size() / 2];
    state.counters["p99_us"] = times[std::min(times.size() - 1, times.size() * 99 / 100)];
  }
}
BENCHMARK(BM_SyncEcho48k)->Arg(1)->Arg(0)->UseManualTime()->MinTime(3.0)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
