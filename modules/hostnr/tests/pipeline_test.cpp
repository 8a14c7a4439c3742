// qorvak_hostnr as a plug-in of the module host, behind the echo module in
// the repository's echo_ns_48k pipeline document.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "levels.h"
#include "ns_scenes.h"
#include "model_fixture.h"

#include "ModuleManager.h"
#include "log_capture.h"
#include "test_root.h"
#include "../../common/tests/chain_document.h"
#include "../../common/tests/output_sink.h"
#include "text_file.h"

namespace {

constexpr int kFrame = 480;
constexpr int kMics = 2;

using Sink = qk::modtest::OutputSink;

using qktest::rms;

const qktest::NsSceneSet& scene_set() {
  static qktest::NsSceneSet set;
  static std::string error;
  static const bool ok = qktest::load_ns_scene_set(QK_NS_SCENES_DIR, &set, &error);
  EXPECT_TRUE(ok) << error;
  return set;
}

// `frames` frames of the scene's microphones, from sample `from`, through
// `copies` instances of the echo_ns_48k document made side by side and fed
// frame by frame in turn, far end silent; each instance's output channels.
std::vector<std::vector<std::vector<float>>> run_echo_ns(const qktest::NsScene& scene, size_t from, int frames,
                                                         LogCapture& log, int copies = 1) {
  const std::string doc = qktest::read_file(std::string(QK_PIPELINE_DIR "/echo_ns_48k.json"));
  std::vector<ModuleManager*> mms;
  std::vector<std::unique_ptr<Sink>> sinks;
  for (int i = 0; i < copies; ++i) {
    mms.push_back(module_manager_create(doc.c_str(), 0));
    sinks.push_back(std::make_unique<Sink>(kMics, kFrame));
    EXPECT_NE(module_manager_get_frame_buffer_point(mms.back()), nullptr) << log.text();
    module_manager_register_output_frame_callback(mms.back(), Sink::cb, sinks.back().get());
  }
  std::vector<float> mic(kMics * kFrame), ref(2 * kFrame, 0.0f);
  ModuleFrameInput in{mic.data(), ref.data(), 0, 0};
  for (int fr = 0; fr < frames; ++fr) {
    for (int m = 0; m < kMics; ++m)
      std::copy_n(scene.noisy[size_t(m)].begin() + std::ptrdiff_t(from + size_t(fr * kFrame)), kFrame,
                  mic.begin() + m * kFrame);
    for (ModuleManager* mm : mms) module_manager_process_frame(mm, &in);
  }
  std::vector<std::vector<std::vector<float>>> outs;
  for (int i = 0; i < copies; ++i) {
    module_manager_release(mms[size_t(i)]);
    outs.push_back(sinks[size_t(i)]->ch);
  }
  return outs;
}

TEST(HostNrPipeline, EchoThenNoiseSuppressionRunsThroughTheModuleHost) {
  qktest::ScopedRoot root;
  LogCapture log;
  // Held-out speech at both microphones, silent far end. A steady tone
  // would not do: the trained suppressor takes it for hum and removes it.
  const qktest::NsSceneSet& set = scene_set();
  const qktest::NsScene scene = qktest::make_ns_scene(set, kMics, "", 0.0);
  const int frames = 150;
  const auto out = run_echo_ns(scene, set.lead, frames, log)[0];
  EXPECT_FALSE(log.has("cannot find current_model_type"));
  EXPECT_FALSE(log.has("process null pointer error!"));
  ASSERT_EQ(out.size(), size_t(kMics));
  ASSERT_EQ(out[0].size(), size_t(frames * kFrame));
  EXPECT_EQ(out[0], out[1]);  // channel 0 copied to every channel
  // The talker passes at about its level: never silenced, never blown up.
  const std::vector<float> talker(scene.noisy[0].begin() + std::ptrdiff_t(set.lead),
                                  scene.noisy[0].begin() + std::ptrdiff_t(set.lead + size_t(frames * kFrame)));
  const double gain_db = 20.0 * std::log10(rms(out[0], size_t(20 * kFrame)) / rms(talker, size_t(20 * kFrame)));
  EXPECT_GT(gain_db, -6.0);
  EXPECT_LT(gain_db, 6.0);
}

// The front suppressor adds comfort noise of random phase to its features:
// the same input must still give the same output every time, whenever the
// program runs and however many pipelines the process runs beside it. Noise,
// then the talker, so that the network's mask moves.
TEST(HostNrPipeline, SameInputGivesBitIdenticalOutput) {
  qktest::ScopedRoot root;
  LogCapture log;
  const qktest::NsSceneSet& set = scene_set();
  const qktest::NsScene scene = qktest::make_ns_scene(set, kMics, "pink", 0.0);
  const size_t from = set.lead - std::min(set.lead, size_t(30 * kFrame));
  const int frames = 60;
  const auto alone = run_echo_ns(scene, from, frames, log);
  const auto side_by_side = run_echo_ns(scene, from, frames, log, 2);
  ASSERT_EQ(alone[0].size(), size_t(kMics));
  ASSERT_EQ(alone[0][0].size(), size_t(frames * kFrame));
  EXPECT_GT(rms(alone[0][0], 0), 0.0);
  EXPECT_TRUE(side_by_side[0] == alone[0]);
  EXPECT_TRUE(side_by_side[1] == alone[0]);
}


// A generated document at 16 kHz: spatial rendering (current) and speaker
// extraction, their models generated, the embedding handed over by an
// update through the module host.
TEST(HostNrPipeline, NewStrategiesRunAsAPlugIn) {
  qktest::ScopedRoot root;
  LogCapture log;
  using namespace hostnrtest;
  write_model("sp.raw", constant_model({960, 1600}, {random_values(640, 1), random_values(480, 2, 0, 1)}));
  write_model("v5_C.raw", constant_model({160, 192}, {random_values(160, 3, 0, 1)}));
  write_model("v52_C.raw", constant_model({2880, 1, 1}, {random_values(320, 4)}));
  const std::string doc = qk::modtest::mic_chain_document("qorvak_hostnr", 16000, R"(
    {"qorvak_hostnr": {"model_lists": [
       {"model_type": 110, "model_path": "C:\\QorvakModels\\sp.raw", "mic_distance": 120},
       {"model_type": 119, "model_path": "C:\\QorvakModels\\v5_C.raw", "angle": 120}],
     "current_model_type": 110}})");
  ModuleManager* mm = module_manager_create(doc.c_str(), 0);
  ASSERT_NE(module_manager_get_frame_buffer_point(mm), nullptr) << log.text();
  constexpr int kLen = 160;
  Sink sink(2, kLen);
  module_manager_register_output_frame_callback(mm, Sink::cb, &sink);
  // Speech-like tone on microphone 0, microphone 1 silent.
  std::vector<float> mic(2 * kLen, 0.0f);
  ModuleFrameInput in{mic.data(), nullptr, 0, 0};
  const auto run = [&](int frames) {
    for (int fr = 0; fr < frames; ++fr) {
      for (int i = 0; i < kLen; ++i)
        mic[size_t(i)] = 0.1f * std::sin(2.0f * float(M_PI) * 300.0f * float(fr * kLen + i) / 16000.0f);
      module_manager_process_frame(mm, &in);
    }
  };
  run(20);
  ASSERT_EQ(sink.ch[0].size(), size_t(20 * kLen));
  // Each output channel renders its own microphone: no copy of channel 0.
  EXPECT_GT(rms(sink.ch[0], size_t(5 * kLen)), 1e-4);
  EXPECT_EQ(rms(sink.ch[1], 0), 0.0);

  RegisteredValues e(random_values(192, 5));
  module_manager_update_param(mm, ("{\"qorvak_hostnr\": {\"model_lists\": [{\"model_type\": 119, "
                                   "\"spk_em\": " + std::to_string(e.address()) +
                                   "}], \"current_model_type\": 119}}").c_str(), 0);
  EXPECT_TRUE(log.has("update the embedding of speaker [ ")) << log.text();
  run(10);
  module_manager_release(mm);
  EXPECT_FALSE(log.has("process null pointer error!"));
  EXPECT_EQ(sink.ch[0].size(), size_t(30 * kLen));
  // The extraction output is channel 0 copied to channel 1.
  EXPECT_TRUE(std::equal(sink.ch[0].begin() + 20 * kLen, sink.ch[0].end(), sink.ch[1].begin() + 20 * kLen));
}

}  // namespace
