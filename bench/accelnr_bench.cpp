// qorvak_accelnr through its entry points, one 10 ms frame at 48 kHz with two
// microphones per iteration. The model's configuration file sets
// "disable_nn", so the engine answers without inference and the module's own
// work is measured: the base path, with the speaker gain and the loudness
// detection, and with the deep echo-canceller merge on a generated graph.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "FrameBuffer.h"
#include "ModuleApi.h"
#include "ProcessAddress.h"
#include "log.h"
#include "test_models.h"

namespace {

constexpr int kRate = 48000, kFrame = 480, kMics = 2;

struct Plugin {
  void* lib = nullptr;
  ModuleCreateFn create = nullptr;
  ModuleRunFn run = nullptr;
  ModuleReleaseFn release = nullptr;
  Plugin() {
    const char* dir = std::getenv("QK_BIN_DIR");
    const std::string folder =
        dir ? dir : std::filesystem::canonical("/proc/self/exe").parent_path().parent_path().string() + "/bin";
    lib = dlopen((folder + "/qorvak_accelnr.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) return;
    create = reinterpret_cast<ModuleCreateFn>(dlsym(lib, "qorvak_accelnr_module_create"));
    run = reinterpret_cast<ModuleRunFn>(dlsym(lib, "qorvak_accelnr_module_run"));
    release = reinterpret_cast<ModuleReleaseFn>(dlsym(lib, "qorvak_accelnr_module_release"));
  }
  ~Plugin() {
    if (lib) dlclose(lib);
  }
};

void BM_AccelNrFrame(benchmark::State& st) {
  const int variant = int(st.range(0));  // 0 base, 1 noise gain + cut-off detection, 2 deep-AEC merge
  char root[] = "/tmp/qkaccelnr.XXXXXX";
  if (!::mkdtemp(root)) {
    st.SkipWithError("no state root");
    return;
  }
  ::setenv("QORVAK_ROOT", root, 1);
  log_set_level(LOG_WARN);
  const std::string model = accelnrtest::write_model(std::string(root) + "/models");
  qktest::write_file(std::string(root) + "/models/QOR_CG_bench", R"({"disable_nn": 1})");
  if (variant == 2) accelnrtest::install_deep_aec_graph();

  Plugin p;
  if (!p.create || !p.run || !p.release) {
    st.SkipWithError("qorvak_accelnr.so not found");
    return;
  }
  std::string top;
  if (variant == 1) top = R"(, "enable_noise_gain": true, "enable_cutoff_detect": true, "post_gain": 3)";
  if (variant == 2) top = R"(, "smc_aec": true)";
  ModuleConfig c;
  c.module_name = "qorvak_accelnr";
  c.samplerate = kRate;
  c.mic_num = kMics;
  c.module_frame_ms = 10;
  c.module_frame_size = kFrame;
  c.dependencies = {{"input", "mic", 3, kFrame}, {"input", "ref", 3, kFrame}, {"input", "far", 3, kFrame}};
  c.param = R"({"qorvak_accelnr": {"model_lists": [{"model_path": ")" + model +
            R"(", "model_type": 1}], "current_model_type": 1})" + top + "}";
  ModuleConfig in = c, out = c;
  in.module_name = "input";
  out.module_name = "output";
  FrameBuffer* fb = fb_create({in, c, out});
  void* m = p.create(c);

  std::vector<float> mic(kMics * kFrame), far(kMics * kFrame, 0.0f);
  for (int i = 0; i < kFrame; ++i) mic[size_t(i)] = mic[size_t(kFrame + i)] = float(0.3 * std::sin(0.05 * i));
  FbDataDesc dm{"input", "mic", mic.data(), FB_FLOAT, kMics, kFrame};
  FbDataDesc dr{"input", "ref", mic.data(), FB_FLOAT, kMics, kFrame};
  FbDataDesc df{"input", "far", far.data(), FB_FLOAT, kMics, kFrame};
  uint32_t index = 0;
  for (auto _ : st) {
    fb_store_data(fb, &dm);
    fb_store_data(fb, &dr);
    fb_store_data(fb, &df);
    p.run(m, &fb, index++);
  }
  p.release(m);
  fb_release(fb);
  std::filesystem::remove_all(root);
}

BENCHMARK(BM_AccelNrFrame)->Arg(0)->Arg(1)->Arg(2)->ArgName("base_noisegain_deepaec")->Unit(benchmark::kMillisecond);

// The model types whose strategies run engines of their own, every extra
// model present (a camera image and an embedding registered, the demo
// folder absent): the strategy's copies, gate and synthesis per frame.
// Type 30 runs its noise-suppression engine besides, and its worker waits
// for chunks off the audio path (type 1 is the plain module to compare with).
void BM_AccelNrPostStrategy(benchmark::State& st) {
  const int type = int(st.range(0));
  char root[] = "/tmp/qkaccelnr.XXXXXX";
  if (!::mkdtemp(root)) {
    st.SkipWithError("no state root");
    return;
  }
  ::setenv("QORVAK_ROOT", root, 1);
  log_set_level(LOG_WARN);
  const std::string dir = std::string(root) + "/models";
  for (const char* stem : {"QOR_VV_M1", "QOR_VV_M21", "QOR_VV_M31", "QOR_SE_SM_M2_V5_a", "QOR_SE_3T_V5_M2_a", "QOR_NS_DM_C",
                           "main"})
    accelnrtest::write_bare_model(dir, stem);
  qktest::write_file(dir + "/QOR_CG_bench", R"({"disable_nn": 1})");
  const std::string model = dir + (type == 27 ? "/QOR_VV_M1.xml" : "/main.xml");

  Plugin p;
  if (!p.create || !p.run || !p.release) {
    st.SkipWithError("qorvak_accelnr.so not found");
    return;
  }
  std::vector<float> image(49152 / 4, 0.0f), em(800, 0.1f);
  qk_addr_register(uint64_t(reinterpret_cast<uintptr_t>(image.data())), 49152, QK_ADDR_IMAGE);
  qk_addr_register(uint64_t(reinterpret_cast<uintptr_t>(em.data())), em.size() * sizeof(float), QK_ADDR_FLOATS);
  ModuleConfig c;
  c.module_name = "qorvak_accelnr";
  c.samplerate = kRate;
  c.mic_num = kMics;
  c.module_frame_ms = 10;
  c.module_frame_size = kFrame;
  c.dependencies = {{"input", "mic", 3, kFrame}};
  c.param = R"({"qorvak_accelnr": {"model_lists": [{"model_path": ")" + model + R"(", "model_type": )" +
            std::to_string(type) + R"(, "cam_img_addr": )" +
            std::to_string(uint64_t(reinterpret_cast<uintptr_t>(image.data()))) + R"(, "spk_em": )" +
            std::to_string(uint64_t(reinterpret_cast<uintptr_t>(em.data()))) + R"(}], "current_model_type": )" +
            std::to_string(type) + "}}";
  ModuleConfig in = c, out = c;
  in.module_name = "input";
  out.module_name = "output";
  FrameBuffer* fb = fb_create({in, c, out});
  void* m = p.create(c);
  std::vector<float> mic(kMics * kFrame);
  for (int i = 0; i < kFrame; ++i) mic[size_t(i)] = mic[size_t(kFrame + i)] = float(0.3 * std::sin(0.05 * i));
  FbDataDesc dm{"input", "mic", mic.data(), FB_FLOAT, kMics, kFrame};
  uint32_t index = 0;
  for (auto _ : st) {
    fb_store_data(fb, &dm);
    p.run(m, &fb, index++);
  }
  p.release(m);
  fb_release(fb);
  qk_addr_unregister(uint64_t(reinterpret_cast<uintptr_t>(image.data())));
  qk_addr_unregister(uint64_t(reinterpret_cast<uintptr_t>(em.data())));
  std::filesystem::remove_all(root);
}

BENCHMARK(BM_AccelNrPostStrategy)->Arg(1)->Arg(27)->Arg(30)->Arg(39)->Arg(44)->ArgName("model_type")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
