// Cost of QKTaskManager::GetQKTask with the configuration and model folder
// read again on every call, as on every lock: a stream restarting under the
// same key (same-key take, no reset) and a second concurrent stream whose
// document comes from the cache. The task functions are stand-ins, so what
// is measured is the selection, not the task engine.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "Config.h"
#include "QKTaskManager.h"
#include "TaskManager.h"
#include "VoxpipeApi.h"
#include "platform/paths.h"
#include "test_root.h"

namespace {

const std::string kEndpoint = "{0.0.0.00000000}.{5e1a0005-0000-4000-8000-000000000001}";
uintptr_t g_next = 0x1000;
uint64_t g_tick = 0;

void Setup(const char* config) {
  const std::string folder = platform::native_path("C:/Windows/System32/QorvakConfig");
  std::filesystem::create_directories(folder);
  qktest::write_file(folder + "/QOR_CG_bench", config);
  for (const char* name : {"QOR_NS_DS1M_C_a.raw", "QOR_SMIC_M_C.raw", "QOR_NS_S1M_a.vpu", "QOR_BWE_M_C.raw"})
    qktest::write_file(folder + "/" + name, "");
  spkfx::ResetDownlinkConfigForTesting();
  spkfx::QKTaskManager::ResetForTesting();
  spkfx::VoxpipeApi& v = spkfx::Voxpipe();
  v = {};
  v.new_qktask = [](const char*, int) -> void* { return reinterpret_cast<void*>(g_next += 16); };
  v.delete_qktask = [](void** t) {
    *t = nullptr;
    return true;
  };
  v.set_samplerate = [](void*, int) {};
  v.reset_pipeline = [](void*, const char*) {};
  v.clean_buffer = [](void*, int) { return true; };
}

void BM_SameKeyRestart(benchmark::State& state) {
  qktest::ScopedRoot root;
  Setup(R"({"supported_functions":["downlink"],"device":"CPU"})");
  spkfx::QKTaskManager::ReleaseQKTask(spkfx::QKTaskManager::GetQKTask(2, 48000, false, kEndpoint));
  for (auto _ : state) {
    void* task = spkfx::QKTaskManager::GetQKTask(2, 48000, false, kEndpoint);
    benchmark::DoNotOptimize(task);
    spkfx::QKTaskManager::ReleaseQKTask(task);
  }
  spkfx::QKTaskManager::ResetForTesting();
  spkfx::Voxpipe() = {};
}

void BM_CachedPipeline(benchmark::State& state) {
  qktest::ScopedRoot root;
  Setup(R"({"supported_functions":["downlink"],"device":"CPU","multi_instance":true})");
  spkfx::DownlinkTaskPool().SetTickForTesting([] { return g_tick; });
  void* first = spkfx::QKTaskManager::GetQKTask(2, 48000, false, kEndpoint);
  for (auto _ : state) {
    // A busy first task makes the second a new task on the cached document.
    void* task = spkfx::QKTaskManager::GetQKTask(2, 48000, false, kEndpoint);
    benchmark::DoNotOptimize(task);
    state.PauseTiming();
    // Given back and aged out, so the next take cannot be a same-key one.
    spkfx::QKTaskManager::ReleaseQKTask(task);
    g_tick += 30001;
    spkfx::DownlinkTaskPool().CleanupIdleTasks(30000);
    state.ResumeTiming();
  }
  benchmark::DoNotOptimize(first);
  spkfx::DownlinkTaskPool().SetTickForTesting(nullptr);
  spkfx::QKTaskManager::ResetForTesting();
  spkfx::Voxpipe() = {};
}

}  // namespace

BENCHMARK(BM_SameKeyRestart)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CachedPipeline)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
