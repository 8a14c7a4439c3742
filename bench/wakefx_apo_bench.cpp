// The keyword-spotting APO's cost per 10 ms buffer (16 kHz, the codec
// layout's four channels, dumps off): with task functions that do nothing
// (the APO's own share: gain, channel pick, output) and through the real
// synchronous task on a pass-through pipeline (input -> output, two
// microphones and two references), the task engine bound from the build's
// folder. And both, every buffer timed (p50, p99, p99.9, max over 10,000),
// with a service that answers after 900 ms running beside them as for the
// other APOs' benchmarks (this APO asks it nothing).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "KwsEngine.h"
#include "QorvakWakeFx.h"
#include "VoxpipeApi.h"
#include "scripted_service.h"
#include "platform/coreaudio.h"
#include "platform/library_search.h"
#include "platform/paths.h"
#include "test_env.h"
#include "test_root.h"

namespace {

const std::string kKws = "{0.0.1.00000000}.{7a3e0003-0000-4000-8000-000000000003}";

const char* kPassPipeline =
    R"({"common_param":{"samplerate":16000,"mic_num":2,"ref_num":2,"ori_frame_ms":10,)"
    R"("fb_scale_factor":1,"fb_item_scale_factor":1},)"
    R"("io_desc":{"data_type":"f32","mic_input_file":"","ref_input_file":"","output_file":""},)"
    R"("modules_params":[{"module_name":"input","module_frame_ms":10,"depend":[""],"output":["mic","ref"]},)"
    R"({"module_name":"output","module_frame_ms":10,"depend":["input.mic.float.0"],"output":[]}]})";

int g_task;

bool NoOpBinder() {
  micfx::VoxpipeApi& v = micfx::Voxpipe();
  v.new_qktask = [](const char*, int) -> void* { return &g_task; };
  v.reset_pipeline = [](void*, const char*) {};
  v.set_samplerate = v.set_channels = v.set_far_channels = v.set_far_samplerate = [](void*, int) {};
  v.audio_process_float = [](void*, const float*, size_t n, const float*, size_t, float*) { return int(n); };
  return true;
}

// slow: a service answering after ScriptedService::kSlowMs runs, and every
// buffer is timed.
void Run(benchmark::State& state, bool realTask, bool slow = false) {
  qktest::ScopedRoot root;
  qktest::ScopedEnv env;
  env.set("QORVAK_RUNTIME_DIR", root.path() + "/run");
  std::unique_ptr<qkbench::ScriptedService> service;
  if (slow) {
    service = std::make_unique<qkbench::ScriptedService>(
        R"({"Content":{},"Header":{"method":"response","qorvak_rpc_protocol":"RPC/2.1","status":"OK"}})");
    service->delay_ms = qkbench::ScriptedService::kSlowMs;
  }
  qktest::write_file(root.path() + "/machine.json",
                     R"({"endpoints": [{"id": ")" + kKws + R"(", "flow": "capture", "state": 1}]})");
  const std::string config = platform::native_path("C:/Windows/System32/QorvakConfig");
  std::filesystem::create_directories(config);
  qktest::write_file(config + "/QOR_CG_bench", R"({"dmic_conn":"codec"})");
  platform::add_library_folder(QK_BIN_DIR);
  wakefx::SetTaskBinderForTesting(realTask ? nullptr : &NoOpBinder);

  void* p = nullptr;
  wakefx::CWakeFxEFX::create(nullptr, wakefx::IWakeFxEFX::kIid, &p);
  auto* apo = static_cast<wakefx::CWakeFxEFX*>(static_cast<wakefx::IWakeFxEFX*>(p));
  IMMDeviceEnumerator* e = nullptr;
  IMMDevice* device = nullptr;
  IMMDeviceCollection* devices = nullptr;
  CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IMMDeviceEnumerator::kIid,
                   reinterpret_cast<void**>(&e));
  e->GetDevice(kKws.c_str(), &device);
  platform::coreaudio::make_device_collection(&device, 1, &devices);
  APOInitSystemEffects2 b{};
  b.APOInit.cbSize = sizeof b;
  b.pDeviceCollection = devices;
  UNCOMPRESSEDAUDIOFORMAT fin{KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 4, 4, 32, 16000.0f, 0};
  UNCOMPRESSEDAUDIOFORMAT fout{KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 2, 4, 32, 16000.0f, 0};
  IAudioMediaType *tin = nullptr, *tout = nullptr;
  CreateAudioMediaTypeFromUncompressedAudioFormat(&fin, &tin);
  CreateAudioMediaTypeFromUncompressedAudioFormat(&fout, &tout);
  APO_CONNECTION_DESCRIPTOR din{APO_CONNECTION_BUFFER_TYPE_ALLOCATED, 0, 160, tin, 0};
  APO_CONNECTION_DESCRIPTOR dout{APO_CONNECTION_BUFFER_TYPE_ALLOCATED, 0, 160, tout, 0};
  APO_CONNECTION_DESCRIPTOR* di[] = {&din};
  APO_CONNECTION_DESCRIPTOR* dd[] = {&dout};
  if (apo->Initialize(sizeof b, reinterpret_cast<uint8_t*>(&b)) != S_OK || apo->LockForProcess(1, di, 1, dd) != S_OK) {
    state.SkipWithError("the APO does not lock");
  } else if (realTask && !wakefx::KwsTask().load()) {
    state.SkipWithError("no task engine");
    apo->UnlockForProcess();
  } else {
    if (realTask) micfx::Voxpipe().reset_pipeline(wakefx::KwsTask().load(), kPassPipeline);
    std::vector<float> in(640), out(320);
    for (size_t i = 0; i < in.size(); ++i) in[i] = 0.01f * float(i % 50) - 0.25f;
    const std::vector<float> orig = in;
    APO_CONNECTION_PROPERTY pin{reinterpret_cast<uintptr_t>(in.data()), 160, BUFFER_VALID,
                                APO_CONNECTION_PROPERTY_SIGNATURE};
    APO_CONNECTION_PROPERTY pout{reinterpret_cast<uintptr_t>(out.data()), 160, BUFFER_VALID,
                                 APO_CONNECTION_PROPERTY_SIGNATURE};
    APO_CONNECTION_PROPERTY* pi[] = {&pin};
    APO_CONNECTION_PROPERTY* po[] = {&pout};
    std::vector<double> us;
    if (slow) us.reserve(size_t(state.max_iterations));
    for (auto _ : state) {
      const auto t0 = std::chrono::steady_clock::now();
      apo->APOProcess(1, pi, 1, po);
      benchmark::DoNotOptimize(out.data());
      if (slow) us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      // The gain works in place: the next buffer starts from the same input.
      state.PauseTiming();
      in = orig;
      state.ResumeTiming();
    }
    if (slow) qkbench::report_percentiles(state, us);
    apo->UnlockForProcess();
  }
  apo->Release();
  tin->Release();
  tout->Release();
  devices->Release();
  device->Release();
  e->Release();
  wakefx::SetTaskBinderForTesting(nullptr);
}

void BM_OwnShareNoOpTask(benchmark::State& state) { Run(state, false); }
void BM_PassThroughPipeline(benchmark::State& state) { Run(state, true); }
void BM_SlowServiceBuffers(benchmark::State& state) {
  const bool realTask = state.range(0) != 0;
  Run(state, realTask, true);
  state.SetLabel(realTask ? "pass-through pipeline, service answering after 900 ms"
                          : "no-op task, service answering after 900 ms");
}
// The no-op task functions first: the real ones are bound once per process
// and a later no-op binder would replace them for good.
BENCHMARK(BM_OwnShareNoOpTask);
BENCHMARK(BM_SlowServiceBuffers)->Arg(0)->Iterations(10000)->UseRealTime();
BENCHMARK(BM_PassThroughPipeline);
BENCHMARK(BM_SlowServiceBuffers)->Arg(1)->Iterations(10000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
