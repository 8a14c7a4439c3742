// qorvak_wake4 in a pipeline document run through the pipeline engine's
// task interface, with the stand-in engine beside a copy of the module in
// a folder of the test's own (or without it).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "log_capture.h"
#include "qorvak_voxpipe.h"
#include "standin_calls.h"
#include "test_env.h"
#include "test_root.h"

namespace {

namespace fs = std::filesystem;
constexpr int kFrame = 160;

// A 16 kHz pipeline input -> qorvak_wake4 -> output.
std::string document(int mics, const nlohmann::json& param) {
  nlohmann::json doc = {
      {"common_param",
       {{"samplerate", 16000},
        {"mic_num", mics},
        {"ref_num", 2},
        {"out_num", mics},
        {"ori_frame_ms", 10},
        {"fb_scale_factor", 1},
        {"fb_item_scale_factor", 1}}},
      {"io_desc", {{"data_type", "f32"}, {"mic_input_file", ""}, {"ref_input_file", ""}, {"output_file", ""}}},
      {"modules_params",
       {{{"module_name", "input"}, {"module_frame_ms", 10}, {"depend", {""}}, {"output", {"mic", "ref"}}},
        {{"module_name", "qorvak_wake4"},
         {"module_frame_ms", 10},
         {"depend", {"input.mic.float.0", "input.ref.float.0"}},
         {"output", {"output"}},
         {"param", param}},
        {{"module_name", "output"}, {"module_frame_ms", 10}, {"depend", {"qorvak_wake4.output.float.0"}},
         {"output", nlohmann::json::array()}}}}};
  return doc.dump();
}

// Channel c, sample i of frame f: distinct and small.
float sample(int f, int c, int i) { return 0.01f * static_cast<float>(c + 1) + 1e-5f * static_cast<float>(i + f); }

class Wake4Task : public ::testing::Test {
 protected:
  // The module (and the engine when asked) in a folder of this test's own,
  // which the module host loads from.
  void SetUp() override {
    dir_ = fs::path(root_.path()) / "modules";
    fs::create_directories(dir_);
    fs::copy_file(qktest::bin_dir() + "/qorvak_wake4.so", dir_ / "qorvak_wake4.so");
    env_.set("QK_LIBRARY_PATH", dir_.string());
  }
  void TearDown() override {
    if (task_) qorvak_delete_qktask(&task_);
    if (engine_) dlclose(engine_);
  }
  void add_engine() { fs::copy_file(QK_WAKE4_STANDIN, dir_ / "qorvak_wakecore4.so"); }

  // A synchronous task on the document.
  void start(int mics, const nlohmann::json& param) {
    mics_ = mics;
    task_ = qorvak_new_qktask(::testing::UnitTest::GetInstance()->current_test_info()->name(), 0);
    ASSERT_NE(task_, nullptr);
    qorvak_set_samplerate(task_, 16000);
    qorvak_set_channels(task_, mics);
    qorvak_set_far_samplerate(task_, 16000);
    qorvak_set_far_channels(task_, 2);
    qorvak_reset_pipeline(task_, document(mics, param).c_str());
    qorvak_clean_buffer(task_, 0);
  }

  // The stand-in's record of calls (the copy beside the module, which the
  // module has loaded); held open until the end of the test so the record
  // outlives the node.
  const StandinCalls* calls() {
    if (!engine_) engine_ = dlopen((dir_ / "qorvak_wakecore4.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!engine_) return nullptr;
    auto fn = reinterpret_cast<const StandinCalls* (*)()>(dlsym(engine_, "standin_calls"));
    return fn ? fn() : nullptr;
  }

  // Frame f in, interleaved; the interleaved output (empty when the task
  // handed back a count other than mics x 160).
  std::vector<float> frame(int f) {
    std::vector<float> near(static_cast<size_t>(mics_ * kFrame)), far(2 * kFrame);
    std::vector<float> out(static_cast<size_t>(mics_ * kFrame), -7.0f);
    for (int i = 0; i < kFrame; ++i) {
      for (int c = 0; c < mics_; ++c) near[static_cast<size_t>(i * mics_ + c)] = sample(f, c, i);
      for (int c = 0; c < 2; ++c) far[static_cast<size_t>(i * 2 + c)] = sample(f, 10 + c, i);
    }
    const int n = qorvak_audio_process_float(task_, near.data(), near.size(), far.data(), far.size(), out.data());
    if (n != mics_ * kFrame) {
      ADD_FAILURE() << "frame " << f << ": " << n << " values";
      return {};
    }
    return out;
  }

  qktest::ScopedRoot root_;
  qktest::ScopedEnv env_;
  fs::path dir_;
  void* task_ = nullptr;
  void* engine_ = nullptr;
  int mics_ = 4;
};

// The engine gets 960 planar values per frame (microphones 0 to 3, then
// references 0 and 1, this frame's samples) and writes 160, which reach
// every output channel; the counter counts the frames and restarts when the
// module's member says so; an update without that member is ignored.
TEST_F(Wake4Task, EngineInputOrderOutputAndCounter) {
  add_engine();
  start(4, nlohmann::json::object());
  const StandinCalls* c = calls();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->init, 1);
  EXPECT_EQ(c->config, 1);
  std::vector<int> counts;
  for (int f = 0; f < 6; ++f) {
    if (f == 3) qorvak_set_module_parameter(task_, R"({"qorvak_wake4":{"kws_frame_count":0}})");
    if (f == 5) qorvak_reset_kws_state(task_);  // no member named after the module
    const std::vector<float> out = frame(f);
    ASSERT_FALSE(out.empty());
    ASSERT_EQ(c->test, f + 1);
    EXPECT_EQ(c->last_len, 960);
    EXPECT_EQ(c->last_layout, 0);
    counts.push_back(c->last_count);
    for (int ch = 0; ch < 6; ++ch)
      for (int i = 0; i < kFrame; ++i)
        ASSERT_FLOAT_EQ(c->last_in[ch * kFrame + i], sample(f, ch < 4 ? ch : 10 + ch - 4, i)) << ch << " " << i;
    for (int i = 0; i < kFrame; ++i) {
      float mean = 0.0f;
      for (int m = 0; m < 4; ++m) mean += c->last_in[m * kFrame + i];
      mean *= 0.25f;
      for (int ch = 0; ch < 4; ++ch) ASSERT_FLOAT_EQ(out[static_cast<size_t>(i * 4 + ch)], mean) << ch << " " << i;
    }
  }
  EXPECT_EQ(counts, (std::vector<int>{1, 2, 3, 1, 2, 3}));
  qorvak_delete_qktask(&task_);
  EXPECT_EQ(c->free, 1);
}

// Settings are read from the module's own member only.
TEST_F(Wake4Task, SettingsOnlyFromTheModulesMember) {
  add_engine();
  struct Case {
    const char* param;
    uint8_t aec_en;
    float agc_maxgain;
  };
  const Case cases[] = {
      {R"({"aec_en":0,"agc_maxgain":3.0})", 1, 8.0f},
      {R"({"qorvak_wake4":{"aec_en":0,"agc_maxgain":3.0}})", 0, 3.0f},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.param);
    start(4, nlohmann::json::parse(k.param));
    const StandinCalls* c = calls();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->configured.aec_en, k.aec_en);
    EXPECT_FLOAT_EQ(c->configured.agc_maxgain, k.agc_maxgain);
    EXPECT_EQ(c->configured.aecnlp_en, 1);
    qorvak_delete_qktask(&task_);
  }
}

// Two microphones: one ERROR line with the values received, the input
// passes through and the engine is never called.
TEST_F(Wake4Task, TwoMicrophonesPassThrough) {
  add_engine();
  LogCapture log;
  start(2, nlohmann::json::object());
  const std::string line = "[qorvak_wake4](support/real),ref=(2/2),mic=(4/2),sampleRate=(16000/16000)";
  const std::string text = log.text();
  size_t lines = 0;
  for (size_t p = text.find(line); p != std::string::npos; p = text.find(line, p + 1)) ++lines;
  EXPECT_EQ(lines, 1u) << text;
  for (int f = 0; f < 3; ++f) {
    const std::vector<float> out = frame(f);
    ASSERT_FALSE(out.empty());
    for (int i = 0; i < kFrame; ++i)
      for (int c = 0; c < 2; ++c) ASSERT_EQ(out[static_cast<size_t>(i * 2 + c)], sample(f, c, i)) << c << " " << i;
  }
  const StandinCalls* c = calls();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->test, 0);
}

// Without the engine library the node is not created: an ERROR line names
// the library, the host passes over the node and the task reports that the
// pipeline cannot run (no processed values come back). With the
// engine in place the same document is built again and runs.
TEST_F(Wake4Task, WithoutTheEngineTheNodeIsPassedOver) {
  {
    LogCapture log;
    start(4, nlohmann::json::object());
    const std::string text = log.text();
    EXPECT_NE(text.find("[qorvak_wake4] engine " + (dir_ / "qorvak_wakecore4.so").string() + " not usable"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("pipeline cannot run: module qorvak_wake4 could not be loaded"), std::string::npos) << text;
  }
  std::vector<float> near(4 * kFrame, 0.5f), far(2 * kFrame, 0.5f), out(4 * kFrame);
  EXPECT_EQ(qorvak_audio_process_float(task_, near.data(), near.size(), far.data(), far.size(), out.data()), 0);
  qorvak_delete_qktask(&task_);

  add_engine();
  start(4, nlohmann::json::object());
  EXPECT_FALSE(frame(0).empty());
  const StandinCalls* c = calls();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->test, 1);
}

}  // namespace
