// qorvak_vox4 through the stand-in audio host on a four-microphone echo
// scene, against the engine driven directly with the same samples.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "echo_signals.h"
#include "ns_scenes.h"
#include "qorvak_voxcore4.h"
#include "audiohost_run.h"
#include "captured_stdout.h"
#include "scenes.h"
#include "test_root.h"

namespace {

namespace fs = std::filesystem;
constexpr int kRate = 48000;
constexpr int kFrame = 480;
constexpr size_t kFrames = 60;

// Far-end speech echoed into each microphone over its own path, near-end
// speech, and full-scale bursts that the module must clip.
struct EchoScene {
  std::vector<std::vector<float>> mic, ref;
};

EchoScene make_scene() {
  const size_t n = kFrames * kFrame;
  const std::vector<float> far = echotest::speech_like(n, 21, 0.2f);
  const std::vector<float> talk = echotest::speech_like(n, 22, 0.1f);
  EchoScene s;
  const qktest::StereoFarEnd stereo = qktest::stereo_far_end(far, 12, 0.8f);
  s.ref = {stereo.left, stereo.right};
  for (int m = 0; m < 4; ++m) {
    std::vector<float> y = echotest::convolve(far, echotest::room(30 + 3 * m, 600, 0.5f, 40u + unsigned(m)));
    for (size_t i = 0; i < n; ++i) y[i] += talk[(i + n - size_t(2 * m)) % n];
    for (size_t i = 7000; i < 7040; ++i) y[i] = (i % 2) ? 1.0f : -1.0f;
    s.mic.push_back(std::move(y));
  }
  return s;
}

// full: what 1.0 becomes (32112 after the module's clipping).
int16_t to16(float x, int16_t full = 32112) {
  if (x >= 1.0f) return full;
  if (x <= -1.0f) return int16_t(-full);
  return static_cast<int16_t>(x * 32768.0f);
}

// What the module should play: the engine's blocks one slot per frame,
// resampled, on the pipeline scale.
// agc_maxgain and bf_scale: the document's, 18 and 1.0 (the module's own)
// when it gives none.
std::vector<float> expected(const EchoScene& s, int bf, int16_t full = 32112, float agc_maxgain = 18.0f,
                            float bf_scale = 1.0f) {
  AiotHandle* e = qorvak_aiot_init();
  e->aec_en = 1, e->aecnlp_en = 1, e->aec_alpha_dtd = 0.3f, e->bf_en = 1, e->bf_process_frames = bf;
  e->bf_mode = 0, e->bf_scale = bf_scale, e->agc_en = 1, e->agc_maxgain = agc_maxgain;
  const float smooth[3] = {0.999f, 0.997f, 0.995f};
  std::memcpy(e->bf_smooth_a, smooth, sizeof smooth);
  std::memcpy(e->bf_smooth_b, smooth, sizeof smooth);
  std::strcpy(e->model_path, "C:\\Windows\\System32\\QorvakConfig\\QOR_SPEECH_NS_S1M_C.raw");
  qorvak_aiot_config(e);
  std::vector<int16_t> mic(4 * kFrame), ref(2 * kFrame);
  std::vector<float> block(size_t(bf) * 160), playing(size_t(bf) * 160, 0.0f), in16(160), out(kFrames * kFrame);
  for (size_t f = 0; f < kFrames; ++f) {
    for (int m = 0; m < 4; ++m)
      for (int i = 0; i < kFrame; ++i) mic[size_t(m * kFrame + i)] = to16(s.mic[size_t(m)][f * kFrame + size_t(i)], full);
    for (int c = 0; c < 2; ++c)
      for (int i = 0; i < kFrame; ++i) ref[size_t(c * kFrame + i)] = to16(s.ref[size_t(c)][f * kFrame + size_t(i)], full);
    std::memcpy(in16.data(), &playing[(f % size_t(bf)) * 160], sizeof(float) * 160);
    if (qorvak_aiot_test(e, mic.data(), ref.data(), block.data(), nullptr)) playing = block;
    resampler_16_48_spx(e, in16.data(), &out[f * kFrame], 1);
  }
  for (float& v : out) v /= 32768.0f;
  qorvak_aiot_free(e);
  return out;
}

class Vox4Host : public ::testing::Test {
 protected:
  void SetUp() override {
    scene_ = make_scene();
    ASSERT_TRUE(qktest::write_wav_channels(path("mic.wav"), scene_.mic, kRate));
    ASSERT_TRUE(qktest::write_wav_channels(path("ref.wav"), scene_.ref, kRate));
  }
  std::string path(const std::string& name) const { return root_.path() + "/" + name; }

  // A setting of the shipped document (the module's own when it names none).
  static float shipped(const char* key, float module_default) {
    std::ifstream in(std::string(QK_PIPELINE_DIR "/vox4_48k.json"));
    const nlohmann::json doc = nlohmann::json::parse(in);
    return doc["modules_params"][1]["param"]["qorvak_vox4"].value(key, module_default);
  }
  static float shipped_agc_maxgain() { return shipped("agc_maxgain", 18.0f); }
  static float shipped_bf_scale() { return shipped("bf_scale", 1.0f); }

  // The shipped document with its parameter object replaced.
  std::string document(const nlohmann::json& param) {
    std::ifstream in(std::string(QK_PIPELINE_DIR "/vox4_48k.json"));
    nlohmann::json doc = nlohmann::json::parse(in);
    if (!param.is_null()) doc["modules_params"][1]["param"] = param;
    const std::string p = path("pipeline.json");
    qktest::write_file(p, doc.dump(2));
    return p;
  }

  std::vector<std::vector<float>> run(const std::string& doc, const std::string& mic = "mic.wav",
                                      const std::string& ref = "ref.wav") {
    fs::remove(path("out.wav"));
    EXPECT_TRUE(qktest::run_program({qktest::bin_dir() + "/qorvak_audiohost", "--pipeline", doc, "--mic", path(mic),
                                     "--ref", path(ref), "--out", path("out.wav")}));
    return qktest::read_wav_channels(path("out.wav"));
  }

  EchoScene scene_;
  qktest::ScopedRoot root_;
};

TEST_F(Vox4Host, OutputPlaysTheEngineBlocksOneSlotPerFrameOnEveryChannel) {
  struct Case {
    const char* what;
    nlohmann::json param;
    int bf;
    float agc_maxgain;
    float bf_scale;
  };
  const Case cases[] = {
      {"shipped", nullptr, 5, shipped_agc_maxgain(), shipped_bf_scale()},
      {"one frame", {{"qorvak_vox4", {{"bf_process_frames", 1}}}}, 1, 18.0f, 1.0f},
      {"member wins", {{"bf_process_frames", 3}, {"qorvak_vox4", {{"bf_process_frames", 4}}}}, 4, 18.0f, 1.0f},
      {"top level", {{"bf_process_frames", 2}}, 2, 18.0f, 1.0f},
      {"post-mask floor", {{"qorvak_vox4", {{"bf_process_frames", 2}, {"bf_scale", 0.25}}}}, 2, 18.0f, 0.25f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto out = run(document(c.param));
    ASSERT_EQ(out.size(), 4u);
    ASSERT_EQ(out[0].size(), kFrames * kFrame);
    for (int ch = 1; ch < 4; ++ch) EXPECT_EQ(out[size_t(ch)], out[0]);
    const std::vector<float> want = expected(scene_, c.bf, 32112, c.agc_maxgain, c.bf_scale);
    for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(out[0][i], want[i], 1e-6f) << "sample " << i;
    // Silent until the first block has been played from.
    for (size_t i = 0; i < size_t(c.bf) * kFrame; ++i) ASSERT_EQ(out[0][i], 0.0f) << i;
    double e = 0;
    for (size_t i = size_t(c.bf + 1) * kFrame; i < out[0].size(); ++i) e += double(out[0][i]) * out[0][i];
    EXPECT_GT(e, 1e-3);
  }
}

TEST_F(Vox4Host, FullScaleIsClippedBeforeTheEngine) {
  // The output matches the engine fed 32112 for the full-scale bursts, and
  // differs clearly from the engine fed 32767.
  const auto out = run(document({{"qorvak_vox4", {{"bf_process_frames", 1}}}}));
  ASSERT_EQ(out.size(), 4u);
  auto max_gap = [&](const std::vector<float>& want) {
    double d = 0;
    for (size_t i = 0; i < want.size(); ++i) d = std::max(d, double(std::fabs(out[0][i] - want[i])));
    return d;
  };
  EXPECT_LT(max_gap(expected(scene_, 1, 32112)), 1e-6);
  EXPECT_GT(max_gap(expected(scene_, 1, 32767)), 1e-4);
}

TEST_F(Vox4Host, TheInstalledModelRunsInBothFrontEndsFromTheDocumentsModelPath) {
  // Installed where the document's model_path points, the S1M network
  // changes the beamformer's target estimate and so the output. The host
  // sends what the engine prints to /dev/null (its standard output carries
  // the summary only), so the engine driven in-process as the module
  // drives it shows the log: each configuration loads the model in both
  // front ends; and the host's output is that engine's.
  const std::string doc = document(nullptr);
  const auto bare = run(doc);
  ASSERT_TRUE(qktest::install_models(root_.path()));
  const auto out = run(doc);
  qktest::CaptureStdout();
  const std::vector<float> want = expected(scene_, 5, 32112, shipped_agc_maxgain(), shipped_bf_scale());
  const std::string log = qktest::GetCapturedStdout();
  EXPECT_EQ(qktest::count_of(log, "S1M model loaded: C:\\Windows\\System32\\QorvakConfig\\QOR_SPEECH_NS_S1M_C.raw"),
            2)
      << log;
  EXPECT_EQ(log.find("S1M run failed"), std::string::npos) << log;
  EXPECT_EQ(log.find("S1M init"), std::string::npos) << log;
  ASSERT_EQ(out.size(), 4u);
  ASSERT_EQ(bare.size(), 4u);
  ASSERT_EQ(out[0].size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(out[0][i], want[i], 1e-6f) << "sample " << i;
  double moved = 0;
  for (size_t i = 0; i < want.size(); ++i) moved = std::max(moved, double(std::fabs(out[0][i] - bare[0][i])));
  EXPECT_GT(moved, 1e-3);
}

// The network's mask reaches the output through the beamformer's
// post-mask: on a talker's room in pink noise, the stretch of noise alone
// leaves the shipped document clearly lower with the model than without
// it (without, the target estimate is microphone 0 itself, a mask of 1).
TEST_F(Vox4Host, TheShippedModelLowersNoiseAlone) {
  qktest::NsSceneSet set;
  std::string error;
  ASSERT_TRUE(qktest::load_ns_scene_set(QK_NS_SCENES_DIR, &set, &error)) << error;
  ASSERT_EQ(set.rate, kRate);
  ASSERT_GE(set.lead, size_t(kRate));
  const auto scene = qktest::make_ns_scene(set, 4, "pink", 0.0);
  // The noise alone and a little of the talker.
  const size_t n = set.lead + size_t(kRate / 2);
  std::vector<std::vector<float>> mic;
  for (const auto& ch : scene.noisy) mic.emplace_back(ch.begin(), ch.begin() + long(n));
  ASSERT_TRUE(qktest::write_wav_channels(path("noisy.wav"), mic, kRate));
  // Nothing plays.
  ASSERT_TRUE(qktest::write_wav_channels(path("silent.wav"), std::vector<std::vector<float>>(2, std::vector<float>(n)),
                                         kRate));
  const std::string doc = document(nullptr);
  auto noise_alone = [&] {
    const auto out = run(doc, "noisy.wav", "silent.wav");
    EXPECT_EQ(out.size(), 4u);
    double e = 0;
    // From 0.25 s, past the start; the output lags the talker by 115 ms.
    for (size_t i = size_t(kRate / 4); !out.empty() && i < set.lead && i < out[0].size(); ++i)
      e += double(out[0][i]) * out[0][i];
    return e;
  };
  const double bare = noise_alone();
  ASSERT_TRUE(qktest::install_models(root_.path()));
  const double with_model = noise_alone();
  ASSERT_GT(bare, 0.0);
  const double drop_db = 10.0 * std::log10(bare / std::max(with_model, 1e-30));
  std::printf("noise alone with the model: %+.1f dB against without\n", -drop_db);
  EXPECT_GE(drop_db, 3.0);
}

TEST_F(Vox4Host, AnUnsupportedFormatLogsOneErrorAndPassesThrough) {
  // Two microphones: the document and recording say so.
  std::ifstream in(std::string(QK_PIPELINE_DIR "/vox4_48k.json"));
  nlohmann::json doc = nlohmann::json::parse(in);
  doc["common_param"]["mic_num"] = 2;
  doc["common_param"]["out_num"] = 2;
  qktest::write_file(path("two.json"), doc.dump(2));
  ASSERT_TRUE(qktest::write_wav_channels(path("mic2.wav"), {scene_.mic[0], scene_.mic[1]}, kRate));
  fs::create_directories(path("C/QorvakTest"));
  qktest::write_file(path("C/QorvakTest/log.txt"), "");
  const auto out = run(path("two.json"), "mic2.wav");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], scene_.mic[0]);
  EXPECT_EQ(out[1], scene_.mic[1]);
  const std::string log = qktest::read_file(path("C/QorvakTest/log.txt"));
  size_t errors = 0;
  for (size_t p = log.find("only support 2 refs"); p != std::string::npos; p = log.find("only support 2 refs", p + 1))
    ++errors;
  EXPECT_EQ(errors, 1u) << log;
}

}  // namespace
