// The downlink APO's cost per 10 ms buffer (48 kHz stereo float), with the
// log off: passing through (no answer from the service yet), through a
// synchronous task on a pass-through pipeline, and through an asynchronous
// task (write, then read). The service is scripted in process and answers
// "enable"; the task engine is bound from the build's folder.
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

void Run(benchmark::State& state, Path path) {
  qktest::ScopedRoot root;
  qktest::ScopedEnv env;
  env.set("QORVAK_RUNTIME_DIR", root.path() + "/run");
  qktest::write_file(root.path() + "/machine.json", R"({"endpoints": []})");
  if (path == Path::kAsync) {
    const std::string config = platform::native_path("C:/Windows/System32/QorvakConfig");
    std::filesystem::create_directories(config);
    qktest::write_file(config + "/QOR_CG_bench", R"({"sync_alg": ["downlink_ns"]})");
  }
  platform::rpc::Status st = 0;
  auto server = platform::rpc::Server::start(
      platform::rpc::endpoint_path(), platform::rpc::service_interface(),
      [path](char16_t* buf) {
        const std::string mode = path == Path::kPassThrough ? "disable" : "enable";
        platform::rpc::encode_bytes(R"({"Content":{"apo_associated_process":"","mode":")" + mode +
                                        R"("},"Header":{"method":"response","qorvak_rpc_protocol":"RPC/2.1","status":"OK"}})",
                                    buf, platform::rpc::kMaxUnits);
      },
      &st);
  platform::add_library_folder(QK_BIN_DIR);
  if (!server || !spkfx::BindVoxpipe()) {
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
    for (auto _ : state) {
      apo->APOProcess(1, pi, 1, po);
      benchmark::DoNotOptimize(out.data());
    }
    apo->UnlockForProcess();
  }
  apo->Release();
  stereo->Release();
  spkfx::QKTaskManager::SetSource(nullptr, nullptr);
}

void BM_PassThrough(benchmark::State& state) { Run(state, Path::kPassThrough); }
void BM_SyncPassPipeline(benchmark::State& state) { Run(state, Path::kSync); }
// Last: the async flag, once read, stays for the process.
void BM_AsyncWriteRead(benchmark::State& state) { Run(state, Path::kAsync); }
BENCHMARK(BM_PassThrough);
BENCHMARK(BM_SyncPassPipeline);
BENCHMARK(BM_AsyncWriteRead);

}  // namespace

BENCHMARK_MAIN();
