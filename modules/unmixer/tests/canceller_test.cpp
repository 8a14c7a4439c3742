// The echo canceller as the engine sets it up: suppression powers starting
// at 0, which settings change its output, and refused configurations.
#include <gtest/gtest.h>

#include <vector>

#include "aec_core.h"
#include "aec_core_internal.h"
#include "echo_signals.h"
#include "unmixer_engine.h"
#include "captured_stdout.h"

namespace {

using namespace webrtc;

// Drives the echo canceller at two levels: directly through its C interface, with this owner of a
// handle, and through the whole engine by run_engine. The direct tests look into the core's state
// after init and after refused settings, or compare outputs between volumes. The engine test
// changes one setting at a time and compares the output sample for sample with an unchanged run,
// which works because each run starts from a new engine and the same recording.
struct Canceller {
  // The start value is set before init, and the tests read the powers after it. EXPECT is used
  // because a fatal ASSERT cannot return from a constructor.
  explicit Canceller(float power_start) {
    h = WebRtcAec_Create();
    aec_core_set_power_start(WebRtcAec_aec_core(h), power_start);
    EXPECT_EQ(WebRtcAec_Init(h, 16000, 16000), 0);
  }
  // The object owns the handle, so it must not be copied: both copies would free it.
  ~Canceller() { WebRtcAec_Free(h); }
  void* h;
};

// Fields not set here are zero through the empty braces.
AecConfig config(int16_t nlp, float alpha_dts, float l, float hi) {
  AecConfig c{};
  c.nlpMode = nlp;
  c.div_psdw_th = 8.0f;
  c.alpha_dts = alpha_dts;
  c.hnlFbIdx_L = l;
  c.hnlFbIdx_H = hi;
  return c;
}

TEST(UnmixerCanceller, SuppressionPowersStartAtTheChosenValue) {
  // Two start values show that the powers follow the option and are not a fixed constant.
  for (float start : {0.0f, 1.0f}) {
    Canceller c(start);
    const SuppressState& s = WebRtcAec_aec_core(c.h)->sup;
    for (int k = 0; k < kBins; ++k) {
      ASSERT_EQ(s.P_n[k], start);
      ASSERT_EQ(s.P_e[k], start);
      ASSERT_EQ(s.P_f[k], start);
    }
    // Another init keeps the option.
    ASSERT_EQ(WebRtcAec_Init(c.h, 16000, 16000), 0);
    EXPECT_EQ(WebRtcAec_aec_core(c.h)->sup.P_n[3], start);
  }
}

TEST(UnmixerCanceller, RefusedConfigurationKeepsThePreviousOne) {
  Canceller c(0.0f);
  // The accepted values, mode 1 and 0.5, differ from those in each refused case below (mode 3, -1
  // or 0, and 0.9, 1.5 or -0.1). A refusal that had stored even one of the two fields would
  // therefore show.
  ASSERT_EQ(WebRtcAec_set_config(c.h, config(1, 0.0f, 0.5f, 0.85f)), 0);
  struct Case {
    const char* name;
    AecConfig cfg;
  };
  const Case cases[] = {
      {"nlpMode 3", config(3, 0.0f, 0.9f, 0.85f)},
      {"nlpMode 65535", config(int16_t(-1), 0.0f, 0.9f, 0.85f)},
      {"hnlFbIdx_L above 1", config(0, 0.0f, 1.5f, 0.85f)},
      {"hnlFbIdx_L below 0", config(0, 0.0f, -0.1f, 0.85f)},
  };
  // The cases share one canceller, so the first configuration has to survive all the refusals in a
  // row.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(WebRtcAec_set_config(c.h, k.cfg), AEC_BAD_PARAMETER_ERROR);
    const AecCore* core = WebRtcAec_aec_core(c.h);
    EXPECT_EQ(core->nlp_mode, 1);
    EXPECT_EQ(core->hnl_fb_idx_l, 0.5f);
  }
}

// Runs the engine on an echo recording with one setting changed and gives
// both output channels.
std::vector<float> run_engine(void (*tweak)(AiotHandle*), std::string* printed = nullptr) {
  using qk::unmixer::kFrame48;
  // Static, so that every call processes identical input and outputs can be compared exactly.
  static const echotest::Recording r = echotest::make_recording(150, 60, 0, 240, 61);
  qktest::CaptureStdout();
  AiotHandle* a = qorvak_aiot_init(0.05f);
  EXPECT_NE(a, nullptr);
  a->aec_nlpMode = 0;
  a->aec_alpha_dts = 0.9f;
  a->aec_hnlFbIdx_L = 0.8f;
  a->aec_hnlFbIdx_H = 0.85f;
  a->bf_alpha = 0.999f;
  a->bf_chfrq = 1200;
  a->band_edge = 80.0f;
  // Applies a valid configuration before the tweak. If the second call is refused, this one stays
  // in force and the output must equal the base run.
  qorvak_aiot_config(a);
  tweak(a);
  qorvak_aiot_config(a);
  const std::string text = qktest::GetCapturedStdout();
  if (printed) *printed = text;
  std::vector<float> all, near(2 * kFrame48), far(2 * kFrame48), out(2 * kFrame48);
  for (size_t f = 0; f < r.frames(); ++f) {
    // Buffers are planar: one whole frame of channel 0, then one of channel 1. The result keeps
    // that layout frame by frame, so `all` is not two continuous channels.
    for (int m = 0; m < 2; ++m) std::copy_n(&r.mic[size_t(m)][f * kFrame48], kFrame48, &near[size_t(m) * kFrame48]);
    std::copy_n(&r.far[f * kFrame48], kFrame48, far.data());
    std::copy_n(&r.far[f * kFrame48], kFrame48, far.data() + kFrame48);
    qorvak_aiot_process(a, near.data(), far.data(), out.data());
    all.insert(all.end(), out.begin(), out.end());
  }
  qorvak_aiot_free(a);
  return all;
}

TEST(UnmixerCanceller, OnlyTheLowQuantileAndTheModeChangeTheOutput) {
  const std::vector<float> base = run_engine([](AiotHandle*) {});
  struct Case {
    const char* name;
    void (*tweak)(AiotHandle*);
    bool changes;
    bool refused;
  };
  const Case cases[] = {
      {"aec_alpha_dts", [](AiotHandle* a) { a->aec_alpha_dts = 0.1f; }, false, false},
      {"aec_hnlFbIdx_H", [](AiotHandle* a) { a->aec_hnlFbIdx_H = 0.2f; }, false, false},
      {"aec_hnlFbIdx_L", [](AiotHandle* a) { a->aec_hnlFbIdx_L = 0.3f; }, true, false},
      {"aec_nlpMode", [](AiotHandle* a) { a->aec_nlpMode = 2; }, true, false},
      // Refused: the previous configuration stays.
      {"aec_nlpMode 3", [](AiotHandle* a) { a->aec_nlpMode = 3; }, false, true},
      {"aec_hnlFbIdx_L 2", [](AiotHandle* a) { a->aec_hnlFbIdx_L = 2.0f; }, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string printed;
    const std::vector<float> out = run_engine(c.tweak, &printed);
    // Both directions are checked: a setting marked false must leave every sample equal, and one
    // marked true must alter at least one. The printed text tells a refused setting from an
    // accepted one without effect, since both leave the output unchanged.
    EXPECT_EQ(out != base, c.changes);
    EXPECT_EQ(printed.find("WebRtcAec_set_config failed\n") != std::string::npos, c.refused) << printed;
  }
}

TEST(UnmixerCanceller, VolumeUpToEightyChangesNothing) {
  const echotest::Recording r = echotest::make_recording(120, 0, 0, 80, 71);
  std::vector<float> base;
  // Volume 0 comes first and becomes the base; a new canceller for each volume keeps adapted state
  // from carrying over.
  for (int volume : {0, -20, 80}) {
    SCOPED_TRACE(volume);
    Canceller c(0.0f);
    ASSERT_EQ(WebRtcAec_set_config(c.h, config(0, 0.0f, 0.8f, 0.85f)), 0);
    std::vector<float> all(160), lin(160), near(160), far(160);
    std::vector<float> outs;
    for (size_t f = 0; f < r.frames(); ++f) {
      // Every third 48 kHz sample stands in for a 16 kHz signal.
      for (int i = 0; i < 160; ++i) {
        // Scales from the +-1 range to 16-bit sample values. The last index used in a frame is 3 *
        // 159 = 477, inside its 480 samples.
        near[size_t(i)] = 32768.0f * r.mic[0][f * 480 + size_t(3 * i)];
        far[size_t(i)] = 32768.0f * r.far[f * 480 + size_t(3 * i)];
      }
      // The far-end frame goes in before the microphone frame of the same time is processed.
      ASSERT_EQ(WebRtcAec_BufferFarend(c.h, far.data(), 160), 0);
      const float* nb[1] = {near.data()};
      float* ob[1] = {all.data()};
      float* lb[1] = {lin.data()};
      ASSERT_EQ(WebRtcAec_Process(c.h, nb, 1, ob, lb, 160, 0, 0, volume, 1), 0);
      outs.insert(outs.end(), all.begin(), all.end());
    }
    if (base.empty())
      base = outs;
    else
      EXPECT_EQ(outs, base);
  }
}

}  // namespace
