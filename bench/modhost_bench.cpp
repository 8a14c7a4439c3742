// One 10 ms frame at 48 kHz stereo through input -> test_gain -> output.
#include <benchmark/benchmark.h>

#include <vector>

#include "ModuleManager.h"
#include "log.h"

// Each "depend" entry names a module and one of its outputs, so "input.mic.float.0" ties test_gain
// to the "mic" output of "input".
static void BM_ChainFrame(benchmark::State& state) {
  log_set_level(LOG_WARN);
  const char* doc = R"({"common_param":{"samplerate":48000,"mic_num":2,"ref_num":0,"ori_frame_ms":10,
    "fb_scale_factor":1,"fb_item_scale_factor":1},
    "modules_params":[
      {"module_name":"input","module_frame_ms":10,"depend":[""],"output":["mic"]},
      {"module_name":"test_gain","module_frame_ms":10,"depend":["input.mic.float.0"],"output":["out"],
       "param":{"test_gain":{"gain":0.5}}},
      {"module_name":"output","module_frame_ms":10,"depend":["test_gain.out.float.0"],"output":[]}]})";
  ModuleManager* m = module_manager_create(doc, 0);
  // 480 frames of two microphones, 10 ms at 48 kHz.
  std::vector<float> mic(960, 0.25f);
  size_t frames = 0;
  // A lambda without captures converts to a plain function pointer, so the counter travels through
  // the user pointer.
  module_manager_register_output_frame_callback(
      m, [](const OutputFrame*, void* u) { ++*static_cast<size_t*>(u); }, &frames);
  ModuleFrameInput in{mic.data(), nullptr, 0, 0};
  for (auto _ : state) module_manager_process_frame(m, &in);
  // The count must match exactly: one delivered frame per call.
  if (frames != size_t(state.iterations())) state.SkipWithError("chain did not deliver every frame");
  module_manager_release(m);
}
BENCHMARK(BM_ChainFrame);
BENCHMARK_MAIN();
