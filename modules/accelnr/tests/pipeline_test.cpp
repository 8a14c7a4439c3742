// qorvak_accelnr as a plug-in of the module host: input -> qorvak_accelnr ->
// output with a generated model (an engine whose mode has no strategy in
// this build answers with a mask of ones), without a usable item, and the
// entry points with null handles.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ModuleApi.h"
#include "ModuleManager.h"
#include "ir_writer.h"
#include "log_capture.h"
#include "platform/paths.h"
#include "test_models.h"
#include "test_root.h"
#include "../../common/tests/chain_document.h"
#include "../../common/tests/output_sink.h"

namespace {

using accelnrtest::write_model;

constexpr int kRate = 16000;
// At 16 kHz 160 samples are 10 ms, which is also the hop by which the processed output lags the
// input.
constexpr int kFrame = 160;
constexpr int kMics = 2;

using Sink = qk::modtest::OutputSink;


std::string document(const std::string& module_param) {
  return qk::modtest::mic_chain_document("qorvak_accelnr", kRate, module_param);
}

// Runs `frames` frames of a tone (channel 1 at half level) and returns the input of channel 0.
std::vector<float> feed(ModuleManager* mm, int frames) {
  // Channels lie one after the other: samples 0 to 159 are channel 0 and 160 to 319 are channel 1.
  // The frame descriptor below points into this buffer, so refilling it is enough for the next
  // frame.
  std::vector<float> mic(kMics * kFrame), in;
  ModuleFrameInput frame{mic.data(), nullptr, 0, 0};
  for (int t = 0; t < frames; ++t) {
    for (int i = 0; i < kFrame; ++i) {
      // The phase runs on from frame to frame through t * kFrame + i, so the tone has no jumps at
      // frame borders that would add to the error measured later.
      const float v = 0.2f * std::sin(2.0f * float(M_PI) * 440.0f * float(t * kFrame + i) / kRate);
      mic[size_t(i)] = v;
      mic[size_t(kFrame + i)] = 0.5f * v;
      in.push_back(v);
    }
    module_manager_process_frame(mm, &frame);
  }
  return in;
}

TEST(AccelNrPipeline, ModelListRunsAndStoresEveryChannel) {
  qktest::ScopedRoot root;
  LogCapture log;
  const std::string model = write_model(root.path() + "/models");
  ModuleManager* mm = module_manager_create(
      document(R"({"qorvak_accelnr": {"model_lists": [{"model_path": ")" + model +
               R"(", "model_type": 1}], "current_model_type": 1}})")
          .c_str(),
      0);
  // A null frame buffer means the chain was not built, and the log text then says why. Going on
  // would feed a chain that does not work.
  ASSERT_NE(module_manager_get_frame_buffer_point(mm), nullptr) << log.text();
  Sink sink(kMics, kFrame);
  // The sink has to be registered before the first frame is fed, or its frame count would fall
  // short of the expected one.
  module_manager_register_output_frame_callback(mm, Sink::cb, &sink);
  const int frames = 20;
  const std::vector<float> in = feed(mm, frames);
  // The requested type is the one already running, so the update must keep the engine and merely
  // log that no change is needed.
  module_manager_update_param(mm, R"({"qorvak_accelnr": {"current_model_type": 1}})", 0);
  module_manager_release(mm);

  ASSERT_EQ(sink.frames, frames);
  ASSERT_EQ(sink.ch[0].size(), size_t(frames * kFrame));
  EXPECT_EQ(sink.ch[0], sink.ch[1]);  // channel 0 on every channel
  // A mask of ones: the input one hop later.
  double err = 0.0, ref = 0.0;
  // The first two frames are skipped because the start-up hop has no earlier input to compare
  // with. From there output sample i is held against input sample i - 160, and the error must stay
  // below 2 percent of the input level.
  for (size_t i = 2 * kFrame; i < in.size(); ++i) {
    err += std::pow(double(sink.ch[0][i]) - in[i - kFrame], 2.0);
    ref += double(in[i]) * in[i];
  }
  EXPECT_LT(std::sqrt(err / ref), 0.02);
  EXPECT_TRUE(log.has("[qorvak_accelnr] not need to change gna"));
  EXPECT_FALSE(log.has("please init gna model lists first!!!"));
}

// The model types whose strategies run engines of their own, through the
// plug-in with their extra models present and the demo folder on: every
// frame is stored with finite samples, the demo files fill, and the release
// leaves nothing behind.
TEST(AccelNrPipeline, ModelTypesWithExtraEnginesRunThroughThePlugin) {
  struct Case {
    int type;
    const char* model;
    std::vector<const char*> demo_files;
  } cases[] = {
      {27, "QOR_VV_M1", {}},
      {29, "main", {"Beam1.pcm", "Beam2.pcm", "Beam3.pcm"}},
      {32, "main", {}},
      {39, "main", {}},
      {42, "QOR_SE_1T_V5.vpu", {}},
      {44, "main", {"Target1.pcm", "Target2.pcm", "Target3.pcm", "Interference_speaker.pcm"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    qktest::ScopedRoot root;
    LogCapture log;
    const std::string dir = root.path() + "/models";
    // The whole set of models is written for every case, so that each strategy can find its extra
    // models under the names it derives from the main one, as QOR_SE_12T_V5.vpu from
    // QOR_SE_1T_V5.vpu.
    for (const char* stem : {"QOR_VV_M1", "QOR_VV_M21", "QOR_VV_M31", "QOR_DM_ISOL_M_2S_a", "QOR_SE_SM_M2_V5_a",
                             "QOR_SE_1T_V5.vpu", "QOR_SE_12T_V5.vpu", "QOR_SE_3T_V5_M2_a", "main"})
      accelnrtest::write_bare_model(dir, stem);
    const std::string demo = platform::native_path("C:\\QorvakDemo");
    // The demo folder must exist before the chain is created. A folder made later is noticed at a
    // parameter update or after a second of audio, and the 12 frames fed here last only 0.12
    // seconds.
    platform::make_dirs(demo);
    ModuleManager* mm = module_manager_create(
        document(R"({"qorvak_accelnr": {"model_lists": [{"model_path": ")" + dir + "/" + c.model +
                 R"(.xml", "model_type": )" + std::to_string(c.type) + R"(}], "current_model_type": )" +
                 std::to_string(c.type) + "}}")
            .c_str(),
        0);
    ASSERT_NE(module_manager_get_frame_buffer_point(mm), nullptr) << log.text();
    Sink sink(kMics, kFrame);
    module_manager_register_output_frame_callback(mm, Sink::cb, &sink);
    feed(mm, 12);
    // The release comes before the files are opened, so that the dumps are complete when their
    // size is read.
    module_manager_release(mm);
    ASSERT_EQ(sink.frames, 12);
    for (const auto& ch : sink.ch)
      for (float x : ch) ASSERT_TRUE(std::isfinite(x));
    for (const char* name : c.demo_files) {
      FILE* f = std::fopen((demo + "/" + name).c_str(), "rb");
      ASSERT_NE(f, nullptr) << name;
      std::fseek(f, 0, SEEK_END);
      // Each dump holds one channel as raw floats without a header: 12 frames of 160 samples at 4
      // bytes make 7680 bytes.
      EXPECT_EQ(std::ftell(f), long(12 * kFrame * sizeof(float))) << name;
      std::fclose(f);
    }
  }
}

TEST(AccelNrPipeline, WithoutAUsableItemTheInputPassesUnchanged) {
  qktest::ScopedRoot root;
  LogCapture log;
  ModuleManager* mm = module_manager_create(
      document(R"({"qorvak_accelnr": {"model_lists": [{"model_path": "C:\\none\\model.xml", "model_type": 1}]}})")
          .c_str(),
      0);
  ASSERT_NE(module_manager_get_frame_buffer_point(mm), nullptr) << log.text();
  Sink sink(kMics, kFrame);
  module_manager_register_output_frame_callback(mm, Sink::cb, &sink);
  const std::vector<float> in = feed(mm, 5);
  // Choosing a type while the model list is empty cannot start an engine. It must log the request
  // for a model list and leave the pass-through as it is.
  module_manager_update_param(mm, R"({"qorvak_accelnr": {"current_model_type": 1}})", 0);
  module_manager_release(mm);
  // Passing through means bit-exact samples without the hop of delay. Channel 1 keeps its own
  // half-level signal and does not become a copy of channel 0 as it does with a running model.
  EXPECT_EQ(sink.ch[0], in);
  ASSERT_EQ(sink.ch[1].size(), in.size());
  for (size_t i = 0; i < in.size(); ++i) ASSERT_EQ(sink.ch[1][i], 0.5f * in[i]) << i;
  EXPECT_TRUE(log.has("please init gna model lists first!!!"));
}

TEST(AccelNrPipeline, EntryPointsAcceptNullHandles) {
  const std::string lib = qktest::bin_dir() + "/qorvak_accelnr.so";
  // The plug-in is loaded directly, without the module host, so its exported functions can be
  // called with handles the host would not pass.
  void* h = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << dlerror();
  auto run = reinterpret_cast<ModuleRunFn>(dlsym(h, "qorvak_accelnr_module_run"));
  auto measure = reinterpret_cast<ModuleMeasureFn>(dlsym(h, "qorvak_accelnr_module_measure"));
  auto update = reinterpret_cast<ModuleUpdateParamFn>(dlsym(h, "qorvak_accelnr_module_update_param"));
  auto reset = reinterpret_cast<ModuleResetFn>(dlsym(h, "qorvak_accelnr_module_reset"));
  auto release = reinterpret_cast<ModuleReleaseFn>(dlsym(h, "qorvak_accelnr_module_release"));
  auto create = reinterpret_cast<ModuleCreateFn>(dlsym(h, "qorvak_accelnr_module_create"));
  // A missing symbol shows up as a null pointer here, before the first call through it would
  // crash.
  ASSERT_TRUE(run && measure && update && reset && release && create);
  run(nullptr, nullptr, 0);
  measure(nullptr, nullptr, 0);
  update(nullptr, "{}");
  reset(nullptr, 0, 0, 0);
  release(nullptr);
  {
    qktest::ScopedRoot root;
    ModuleConfig c;
    c.module_name = "qorvak_accelnr";
    c.samplerate = kRate;
    c.mic_num = 1;
    c.module_frame_size = kFrame;
    c.dependencies.push_back({"input", "mic", 3, kFrame});
    // The document parses, but its values have the wrong types: a number for the model list, a
    // string for the gain and an array for ALL_MODULE. Creation must still return a module.
    c.param = R"({"qorvak_accelnr": {"model_lists": 5}, "post_gain": "loud", "ALL_MODULE": []})";
    void* m = create(c);
    ASSERT_NE(m, nullptr);
    // A null text and a document whose root is an array must both leave the module fit for the
    // reset and release that follow.
    update(m, nullptr);
    update(m, "[1, 2]");
    reset(m, 0, 0, 0);
    release(m);
  }
  // The library may be unloaded only after the release, since the module's code lives in it and
  // the function pointers above end with it.
  dlclose(h);
}

}  // namespace
