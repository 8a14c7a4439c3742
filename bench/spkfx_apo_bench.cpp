// The downlink APO's cost per 10 ms buffer (48 kHz stereo float), with the
// log off: passing through (no answer from the service yet), through a
// synchronous task on a pass-through pipeline, and through an asynchronous
// task (write, then read). The service is scripted in process and answers
// "enable"; the task engine is bound from the build's folder. And each of
// the three, every buffer timed (p50, p99, p99.9, max over 10,000), while
// the service answers the APO's mode polls after 900 ms: the polls wait on
// the APO's query thread, never on the stream.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DelayLoadHook.h"
#include "QKTaskManager.h"
#include "QorvakSpkFx.h"
#include "VoxpipeApi.h"
#include "scripted_service.h"
#include "platform/library_search.h"
#include "platform/paths.h"
#include "platform/rpc.h"
#include "test_env.h"
#include "test_root.h"

namespace {

enum class Path { kPassThrough, kSync, kAsync };

// input -> output, stereo at 48000 Hz.
const char* kPassPipeline =
    R"({"common_param":{"samplerate":48000,"mic_num":2,"ref_num":0,"ori_frame_ms":10,)"
    R"("fb_scale_factor":1,"fb_item_scale_factor":1},)"
    R"("io_desc":{"data_type":"f32","mic_input_file":"","ref_input_file":"","output_file":""},)"
    R"("modules_params":[{"module_name":"input","module_frame_ms":10,"depend":[""],"output":["mic","ref"]},)"
    R"({"module_name":"output","module_frame_ms":10,"depend":["input.mic.float.0"],"output":[]}]})";

// slow: the service answers each poll after ScriptedService::kSlowMs once
// the first answer is in, and every buffer is timed.
void Run(benchmark::State& state, Path path, bool slow = false) {
  qktest::ScopedRoot root;
  qktest::ScopedEnv env;
  env.set("QORVAK_RUNTIME_DIR", root.path() + "/run");
  qktest::write_file(root.path() + "/machine.json", R"({"endpoints": []})");
  if (path == Path::kAsync) {
    const std::string config = platform::native_path("C:/Windows/System32/QorvakConfig");
    std::filesystem::create_directories(config);
    qktest::write_file(config + "/QOR_CG_bench", R"({"sync_alg": ["downlink_ns"]})");
  }
  const std::string mode = path == Path::kPassThrough ? "disable" : "enable";
  qkbench::ScriptedService service(R"({"Content":{"apo_associated_process":"","mode":")" + mode +
                                   R"("},"Header":{"method":"response","qorvak_rpc_protocol":"RPC/2.1","status":"OK"}})");
  platform::add_library_folder(QK_BIN_DIR);
  if (!service.running() || !spkfx::BindVoxpipe()) {
    state.SkipWithError("no service or no task engine");
    return;
  }
  spkfx::QKTaskManager::SetSource(
      [](uint32_t, int, bool async, const std::string&) -> void* {
        const spkfx::VoxpipeApi& vp = spkfx::Voxpipe();
        void* task = vp.new_qktask(async ? "SpkFxBench-async" : "SpkFxBench-sync", async ? 1 : 0);
        vp.reset_pipeline(task, kPassPipeline);
        return task;
      },
      [](void* task) { spkfx::Voxpipe().delete_qktask(&task); });

  void* p = nullptr;
  spkfx::CQorvakSpkFx::create(nullptr, spkfx::IQorvakSpkFx::kIid, &p);
  auto* apo = static_cast<spkfx::CQorvakSpkFx*>(static_cast<spkfx::IQorvakSpkFx*>(p));
  APOInitSystemEffects b{};
  b.APOInit.cbSize = sizeof b;
  UNCOMPRESSEDAUDIOFORMAT f{KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 2, 4, 32, 48000.0f, 0x3};
  IAudioMediaType* stereo = nullptr;
  CreateAudioMediaTypeFromUncompressedAudioFormat(&f, &stereo);
  APO_CONNECTION_DESCRIPTOR d{APO_CONNECTION_BUFFER_TYPE_ALLOCATED, 0, 480, stereo, 0};
  APO_CONNECTION_DESCRIPTOR* ds[] = {&d};
  if (apo->Initialize(sizeof b, reinterpret_cast<uint8_t*>(&b)) != S_OK || apo->LockForProcess(1, ds, 1, ds) != S_OK) {
    state.SkipWithError("the APO does not lock");
  } else {
    // The first answer is published.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<float> in(960, 0.25f), out(960);
    APO_CONNECTION_PROPERTY pin{reinterpret_cast<uintptr_t>(in.data()), 480, BUFFER_VALID,
                                APO_CONNECTION_PROPERTY_SIGNATURE};
    APO_CONNECTION_PROPERTY pout{reinterpret_cast<uintptr_t>(out.data()), 480, BUFFER_VALID,
                                 APO_CONNECTION_PROPERTY_SIGNATURE};
    APO_CONNECTION_PROPERTY* pi[] = {&pin};
    APO_CONNECTION_PROPERTY* po[] = {&pout};
    if (slow) {
      const long before = service.requests.load();
      service.delay_ms = qkbench::ScriptedService::kSlowMs;
      // 10,000 buffers 400 us apart span two of the query thread's polls
      // (one every 2 s), each waiting 900 ms for its answer.
      qkbench::time_buffers(
          state,
          [&] {
            apo->APOProcess(1, pi, 1, po);
            benchmark::DoNotOptimize(out.data());
          },
          std::chrono::microseconds(400));
      state.counters["polls"] = double(service.requests.load() - before);
      service.delay_ms = 0;
    } else {
      for (auto _ : state) {
        apo->APOProcess(1, pi, 1, po);
        benchmark::DoNotOptimize(out.data());
      }
    }
    apo->UnlockForProcess();
  }
  apo->Release();
  stereo->Release();
  spkfx::QKTaskManager::SetSource(nullptr, nullptr);
}

void BM_PassThrough(benchmark::State& state) { Run(state, Path::kPassThrough); }
void BM_SyncPassPipeline(benchmark::State& state) { Run(state, Path::kSync); }
void BM_SlowServiceBuffers(benchmark::State& state) {
  static const Path paths[] = {Path::kPassThrough, Path::kSync, Path::kAsync};
  static const char* const labels[] = {"pass-through, service answering after 900 ms",
                                       "sync task, service answering after 900 ms",
                                       "async task, service answering after 900 ms"};
  Run(state, paths[state.range(0)], true);
  state.SetLabel(labels[state.range(0)]);
}
// Last: the async flag, once read, stays for the process.
void BM_AsyncWriteRead(benchmark::State& state) { Run(state, Path::kAsync); }
BENCHMARK(BM_PassThrough);
BENCHMARK(BM_SyncPassPipeline);
BENCHMARK(BM_SlowServiceBuffers)->Arg(0)->Arg(1)->Iterations(10000)->UseRealTime();
BENCHMARK(BM_AsyncWriteRead);
BENCHMARK(BM_SlowServiceBuffers)->Arg(2)->Iterations(10000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
