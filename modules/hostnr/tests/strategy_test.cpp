// The strategies inside the module object, on generated ZM2 graphs whose
// outputs are constants (a zero input through a dense layer with biases),
// and the routines the strategy families share.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "NoiseReduction.h"
#include "fwk_test_model.h"
#include "strategy_fixture.h"
#include "QKCNS.h"
#include "log_capture.h"
#include "op_test_util.h"
#include "platform/paths.h"
#include "test_root.h"

namespace {

using namespace hostnrtest;

std::vector<float> masks_104(float m0, float m1) {
  std::vector<float> v;
  for (int k = 0; k < 160; ++k) v.insert(v.end(), {m0, 0.0f, m1, 0.0f});
  return v;
}

class StrategyTest : public testing::Test {
 protected:
  qktest::ScopedRoot root_;
  LogCapture log_;
};

TEST_F(StrategyTest, TcnnOutputIsTheScaledMaskedSpectrumOfTwoFramesBack) {
  struct Case {
    float scale, c;
  };
  for (const Case k : {Case{1.0f, 1.0f}, Case{0.5f, 0.46875f}, Case{0.0f, 0.0f}}) {
    SCOPED_TRACE(k.scale);
    const std::string path =
        write_model("tcnn.raw", constant_model({3200, 1, 1}, {masks_104(1.0f, 0.0f), {k.scale}}));
    auto m = make_module(104, path);
    ASSERT_NE(m->strategy_in_use, nullptr);
    for (int f = 0; f < 4; ++f) feed(*m, f);
    // Row 1 of the network-view history is the frame two back.
    const float* old = m->nn_history.data() + 1 * qk::hostnr::kNnStride;
    EXPECT_EQ(m->out_spectra[0], 0.0f);
    for (int b = 1; b <= 160; ++b) {
      ASSERT_NEAR(m->out_spectra[size_t(2 * b)], k.c * old[2 * b], 1e-6f) << b;
      ASSERT_NEAR(m->out_spectra[size_t(2 * b + 1)], k.c * old[2 * b + 1], 1e-6f) << b;
    }
  }
}

// M_0 = 1, M_1 = 0, scale 1: the input two frames and one hop late, in the
// band below 8 kHz, at every rate and in both post-processing paths.
TEST_F(StrategyTest, UnityTcnnGraphGivesTheDelayedInput) {
  const std::string path =
      write_model("unity.raw", constant_model({3200, 1, 1}, {masks_104(1.0f, 0.0f), {1.0f}}));
  struct Case {
    int rate;
    bool low;
  };
  for (const Case c : {Case{16000, false}, Case{16000, true}, Case{32000, false},
                       Case{32000, true}, Case{48000, false}, Case{48000, true}}) {
    SCOPED_TRACE(testing::Message() << c.rate << (c.low ? " low-frequency" : " full-band"));
    auto m = make_module(104, path, 1, c.rate, c.low);
    const int f = m->frame_len;
    std::vector<float> x, y;
    for (int n = 0; n < 25; ++n) {
      for (int i = 0; i < f; ++i) {
        const double t = double(n * f + i) / c.rate;
        m->input_bufs[0][size_t(i)] =
            float(0.3 * std::sin(2 * M_PI * 440 * t) + 0.2 * std::sin(2 * M_PI * 2500 * t));
      }
      m->input_bufs[1] = m->input_bufs[0];
      m->run();
      x.insert(x.end(), m->input_bufs[0].begin(), m->input_bufs[0].end());
      y.insert(y.end(), m->out_buf.begin(), m->out_buf.end());
    }
    float worst = 0.0f;
    for (size_t i = size_t(6 * f); i < y.size(); ++i)
      worst = std::max(worst, std::fabs(y[i] - x[i - size_t(3 * f)]));
    EXPECT_LT(worst, 5e-3f);
  }
}

TEST_F(StrategyTest, Type104FeedsChannelZeroIntoBothSlots) {
  const std::string path =
      write_model("tcnn.raw", constant_model({3200, 1, 1}, {masks_104(0.0f, 1.0f), {1.0f}}));
  auto m = make_module(104, path, 2);
  for (int f = 0; f < 3; ++f) feed(*m, f);
  auto& s = static_cast<qk::hostnr::NoiseReductionTCNNStrategy&>(*m->strategy_in_use);
  const float* newest = s.tcnn_input + 4 * 4;  // bin 1, frame 4
  EXPECT_EQ(newest[2], newest[0]);
  EXPECT_EQ(newest[3], newest[1]);
  EXPECT_EQ(newest[0], m->nn_spectra[2]);
  // M_1 = 1 on the second slot gives channel 0 two frames back.
  const float* old = m->nn_history.data() + 1 * 2 * qk::hostnr::kNnStride;
  EXPECT_NEAR(m->out_spectra[10], old[10], 1e-6f);
}

TEST_F(StrategyTest, Tcnn1cZeroComplexMaskGivesSilence) {
  std::vector<float> gains(160, 1.0f), cmask(320, 0.0f);
  const std::string path = write_model("one.raw", constant_model({1600}, {gains, cmask, {1.0f}}));
  auto m = make_module(113, path);
  for (int f = 0; f < 3; ++f) feed(*m, f);
  for (int b = 0; b < 2 * 161; ++b) ASSERT_EQ(m->out_spectra[size_t(b)], 0.0f) << b;
  EXPECT_TRUE(log_.has("noise reduction 1c model path [ C:\\QorvakModels\\one.raw ]"));
}

TEST_F(StrategyTest, FourMicNetworkNeverWritesBinZero) {
  std::vector<float> masks;
  for (int k = 0; k < 160; ++k) masks.insert(masks.end(), {1.0f, 0.0f, 0.0f, 0.0f});
  const std::string path = write_model("four.raw", constant_model({800, 3840}, {masks, {1.0f}}));
  auto m = make_module(115, path, 4);
  ASSERT_NE(m->strategy_in_use, nullptr);
  m->out_spectra[0] = 7.0f;
  m->out_spectra[1] = -7.0f;
  for (int f = 0; f < 4; ++f) feed(*m, f);
  EXPECT_EQ(m->out_spectra[0], 7.0f);
  EXPECT_EQ(m->out_spectra[1], -7.0f);
  // M_A = 1: A of two frames back, |X_0| times channel 2's phasor.
  const float* old = m->nn_history.data() + 1 * 4 * qk::hostnr::kNnStride;
  const float* x0 = old + 2 * 5;
  const float* x2 = old + 2 * qk::hostnr::kNnStride + 2 * 5;
  const float mag = std::sqrt(x0[0] * x0[0] + x0[1] * x0[1]) + 1e-7f;
  const float n = std::sqrt(x2[0] * x2[0] + x2[1] * x2[1] + 1e-7f);
  EXPECT_NEAR(m->out_spectra[10], mag * x2[0] / n, 1e-5f);
}

TEST_F(StrategyTest, MissingOrFailingNetworksHandOnAUnityMaskAndLogOnce) {
  // Every frame hands on a unity mask over a mask that was not one.
  auto expect_unity_frames = [](auto& mod, int frames) {
    for (int f = 0; f < frames; ++f) {
      std::fill(mod->gain_mask.begin(), mod->gain_mask.end(), 0.25f);
      int delay = 5, mode = 5;
      mod->strategy_in_use->process(*mod, mod->gain_mask.data(), mod->out_spectra.data(),
                                    mod->nn_spectra.data(), 1, qk::hostnr::kNnStride, &delay,
                                    &mode);
      EXPECT_EQ(mode, 1);
      EXPECT_EQ(delay, 0);
      for (int k = 0; k < 161; ++k) ASSERT_EQ(mod->gain_mask[size_t(k)], 1.0f);
    }
  };
  // The type in use without its file: one WARN at creation says the audio
  // passes through, and the frames add nothing to it.
  auto m = make_module(104, "C:\\QorvakModels\\none.raw");
  EXPECT_EQ(qktest::count_of(log_.text(), "[qorvak_hostnr] model file C:\\QorvakModels\\none.raw of current_model_type "
                                          "104 not found; the audio passes through unprocessed"),
            1)
      << log_.text();
  EXPECT_FALSE(log_.has("cpu model path is NULL or not exists"));
  EXPECT_EQ(m->model_loading.load(), 0);
  log_.clear();
  expect_unity_frames(m, 3);
  EXPECT_EQ(log_.text().find("no network"), std::string::npos) << log_.text();

  // A graph whose preparation failed reports an error on every run.
  auto b = make_module(104, write_model("broken.raw", constant_model({3200, 1, 1},
                                                                      {masks_104(0, 0), {1.0f}},
                                                                      true)));
  ASSERT_NE(b->strategy_in_use, nullptr);
  log_.clear();
  expect_unity_frames(b, 2);
  EXPECT_TRUE(log_.has("CPU inference error [-"));
  EXPECT_TRUE(log_.has("the network failed"));

}

TEST_F(StrategyTest, LstmHandsOnExactOnesWhileLoadingAndWithoutModel) {
  auto m = make_module(101, "");
  ASSERT_NE(m->strategy_in_use, nullptr);
  std::fill(m->gain_mask.begin(), m->gain_mask.end(), 0.3f);
  m->model_loading.store(1);
  int delay = 0, mode = 1;
  m->strategy_in_use->process(*m, m->gain_mask.data(), m->out_spectra.data(), m->nn_spectra.data(),
                              1, qk::hostnr::kNnStride, &delay, &mode);
  for (int b = 0; b < 161; ++b) ASSERT_EQ(m->gain_mask[size_t(b)], 1.0f);
  // Without a model bin the runner reports gains of one and no delay.
  m->model_loading.store(0);
  std::fill(m->gain_mask.begin(), m->gain_mask.end(), 0.3f);
  m->strategy_in_use->process(*m, m->gain_mask.data(), m->out_spectra.data(), m->nn_spectra.data(),
                              1, qk::hostnr::kNnStride, &delay, &mode);
  EXPECT_EQ(mode, 1);
  EXPECT_EQ(delay, 0);
  for (int b = 0; b < 161; ++b) ASSERT_EQ(m->gain_mask[size_t(b)], 1.0f);
}

// The shipped LSTM document with the shipped model file in the
// configuration folder, where its model_path points: the runner reloads
// the trained weights; without the file nothing is reloaded.
TEST_F(StrategyTest, ShippedLstmDocumentReloadsTheShippedModelBin) {
  const auto doc = nlohmann::json::parse(qktest::read_file(std::string(QK_PIPELINE_DIR "/hostnr_lstm_48k.json")));
  ModuleConfig cfg;
  cfg.samplerate = doc["common_param"]["samplerate"].get<int>();
  cfg.mic_num = doc["common_param"]["mic_num"].get<int>();
  cfg.module_frame_size = cfg.samplerate / 100;
  cfg.module_name = "qorvak_hostnr";
  for (const auto& m : doc["modules_params"])
    if (m["module_name"] == "qorvak_hostnr") cfg.param = m["param"].dump();
  ASSERT_FALSE(cfg.param.empty());
  const std::string reload = "Qorvak: reload mdl bin ok, version = 0x10000, type = 101, size = 2552896";
  for (const bool installed : {true, false}) {
    SCOPED_TRACE(installed ? "model installed" : "no model file");
    qktest::ScopedRoot root;
    if (installed) {
      ASSERT_TRUE(qktest::install_models(root.path()));
    }
    log_.clear();
    testing::internal::CaptureStdout();
    auto m = std::make_unique<QKCNS>(cfg);
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_NE(m->strategy_in_use, nullptr);
    EXPECT_EQ(printed.find(reload) != std::string::npos, installed) << printed;
    EXPECT_EQ(log_.has("cpu model load success"), installed) << log_.text();
    EXPECT_EQ(log_.has("of current_model_type 101 not found; the audio passes through unprocessed"), !installed)
        << log_.text();
    EXPECT_EQ(m->model_loading.load(), 0);
  }
}

TEST_F(StrategyTest, LstmWithAModelBinReportsTheModelDelay) {
  struct Case {
    int type, mics, delay;
  };
  for (const Case c : {Case{101, 1, 0}, Case{102, 1, -1}, Case{103, 2, -1}}) {
    SCOPED_TRACE(c.type);
    const std::vector<uint8_t> blob = fwktest::random_model(c.type, 7).blob();
    auto m = make_module(c.type, write_model("lstm.bin", blob), c.mics);
    ASSERT_TRUE(log_.has("cpu model load success")) << log_.text();
    EXPECT_EQ(m->model_loading.load(), 0);
    log_.clear();
    for (int f = 0; f < 3; ++f) feed(*m, f);
    int delay = 0, mode = 0;
    m->strategy_in_use->process(*m, m->gain_mask.data(), m->out_spectra.data(),
                                m->nn_spectra.data(), m->channels, qk::hostnr::kNnStride, &delay,
                                &mode);
    EXPECT_EQ(mode, 1);
    EXPECT_EQ(delay, c.delay);
    bool some_below_one = false;
    for (int b = 0; b < 161; ++b) {
      ASSERT_GE(m->gain_mask[size_t(b)], 0.0f);
      ASSERT_LE(m->gain_mask[size_t(b)], 1.0f);
      some_below_one = some_below_one || m->gain_mask[size_t(b)] < 1.0f;
    }
    EXPECT_TRUE(some_below_one);  // the network ran
  }
}

TEST_F(StrategyTest, FrontSuppressorNoiseFloorAndRates) {
  auto m = make_module(100, "");
  m->run();  // silence
  auto& s = static_cast<qk::hostnr::NoiseReductionSingletrategy&>(*m->strategy_in_use);
  EXPECT_FLOAT_EQ(s.noise_floor, 0.016f);
  for (float v : m->out_buf) ASSERT_EQ(v, 0.0f);

  // At 8 kHz the suppressor has no sizes: the frame passes unchanged.
  auto low = make_module(100, "", 1, 8000);
  std::vector<float> x, y;
  for (int f = 0; f < 6; ++f) {
    feed(*low, f);
    x.insert(x.end(), low->input_bufs[0].begin(), low->input_bufs[0].end());
    y.insert(y.end(), low->out_buf.begin(), low->out_buf.end());
  }
  for (size_t i = 160; i < y.size(); ++i) ASSERT_NEAR(y[i], x[i - 80], 1e-3f) << i;
  // The network view has no bins above the frame's 81: they stay zero.
  EXPECT_NE(low->nn_spectra[2 * 20], 0.0f);
  for (int k = 2 * 81; k < qk::hostnr::kNnStride; ++k) ASSERT_EQ(low->nn_spectra[size_t(k)], 0.0f) << k;
}

TEST_F(StrategyTest, DeepAecWithoutModelNeverMerges) {
  ModuleConfig cfg;
  cfg.samplerate = 16000;
  cfg.mic_num = 1;
  cfg.module_frame_size = 160;
  cfg.module_name = "qorvak_hostnr";
  cfg.param = "{\"qorvak_hostnr\": {\"model_lists\": [{\"model_type\": 101, \"model_path\": \"\"}],"
              "\"current_model_type\": 101}, \"smc_aec\": true, \"ALL_MODULE\": {\"EnableDeepAec\": true}}";
  QKCNS m(cfg);
  EXPECT_TRUE(log_.has("load deep aec model falied"));
  EXPECT_TRUE(m.deep_aec_enabled);
  log_.clear();
  feed(m, 0);
  EXPECT_FALSE(log_.has("run aec deep"));
}

TEST_F(StrategyTest, DeepAecMergeKeepsTheSmallerMagnitudeWithTheStrategysPhase) {
  for (float aec_gain : {0.5f, 2.0f}) {
    SCOPED_TRACE(aec_gain);
    const std::vector<uint8_t> model =
        constant_model({1600}, {std::vector<float>(160, aec_gain)});
    qktest::write_file(
        platform::native_path("C:\\Windows\\System32\\QorvakConfig\\QOR_SM_DEEPAEC_1.raw"),
        std::string(model.begin(), model.end()));
    ModuleConfig cfg;
    cfg.samplerate = 16000;
    cfg.mic_num = 1;
    cfg.module_frame_size = 160;
    cfg.module_name = "qorvak_hostnr";
    cfg.param = "{\"qorvak_hostnr\": {\"model_lists\": [{\"model_type\": 101, \"model_path\": \"\"}],"
                "\"current_model_type\": 101}, \"smc_aec\": true}";
    QKCNS m(cfg);
    ASSERT_NE(m.deep_aec, nullptr);
    for (int f = 0; f < 5; ++f) feed(m, f);
    EXPECT_TRUE(log_.has("run aec deep\xef\xbc\x8c delay_frame = [0], diff = [-2]"));
    // The unity mask's result of two frames back against the canceller's
    // gain on the same frame: the smaller of the two, same phase.
    const float* old = m.nn_history.data() + 1 * qk::hostnr::kNnStride;
    const float g = std::min(aec_gain, 1.0f);
    for (int b = 1; b <= 160; ++b) {
      ASSERT_NEAR(m.out_spectra[size_t(2 * b)], g * old[2 * b], 1e-4f) << b;
      ASSERT_NEAR(m.out_spectra[size_t(2 * b + 1)], g * old[2 * b + 1], 1e-4f) << b;
    }
  }
}

TEST(StrategyRoutines, SecondPathsAngleAndScale) {
  using namespace qk::hostnr;
  EXPECT_EQ(second_path_before_dot("d.x/abc.raw"), "d.x/abc2.raw");
  EXPECT_EQ(second_path_before_dot("abc"), "");
  EXPECT_EQ(second_path_before_c_raw("abc_C.raw"), "abc2_C.raw");
  EXPECT_EQ(second_path_before_c_raw("abc.raw"), "");
  EXPECT_EQ(second_path_without_last_2("abc2_C.raw"), "abc_C.raw");
  EXPECT_EQ(second_path_without_last_2("m2/ab2c.raw"), "m2/abc.raw");
  EXPECT_EQ(second_path_without_last_2("abc.raw"), "");
  const int angles[][2] = {{180, 0}, {120, 1}, {90, 2}, {45, 0}};
  for (const auto& a : angles) EXPECT_EQ(angle_type(a[0]), a[1]) << a[0];
  EXPECT_FLOAT_EQ(output_scale_factor(1.0f), 1.0f);
  EXPECT_FLOAT_EQ(output_scale_factor(0.5f), 0.46875f);
  EXPECT_FLOAT_EQ(output_scale_factor(0.0f), 0.0f);
}

TEST(StrategyRoutines, FindFirstFileIsTheFirstInSortedOrder) {
  qktest::ScopedRoot root;
  for (const char* n : {"QOR_b.raw", "QOR_A.raw", "other.raw"})
    qktest::write_file(platform::native_path(std::string("C:\\Cfg\\") + n), "x");
  EXPECT_EQ(qk::hostnr::find_first_file("C:\\Cfg\\QOR_*.raw"), "QOR_A.raw");
  EXPECT_EQ(qk::hostnr::find_first_file_wide("C:\\Cfg\\QOR_*.raw"), "QOR_A.raw");
  LogCapture log;
  EXPECT_EQ(qk::hostnr::find_first_file("C:\\Cfg\\none*.raw"), "");
  EXPECT_TRUE(log.has("FindFirstFile failed (2)"));
  log.clear();
  EXPECT_EQ(qk::hostnr::find_first_file_wide("C:\\Cfg\\none*.raw"), "");
  EXPECT_FALSE(log.has("FindFirstFile"));
}

}  // namespace
