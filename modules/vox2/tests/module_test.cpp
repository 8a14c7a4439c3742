// The vox2 module object: format check and pass-through, where its
// settings come from and how its parameter text is read, the clip and
// scale in front of the engine, the output against the engine called
// directly, and the dumps.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "direct_engine.h"
#include "log_capture.h"
#include "platform/paths.h"
#include "test_root.h"
#include "signal_metrics.h"
#include "test_signals.h"
#include "vox2_harness.h"

namespace qk::vox2test {
namespace {

struct FormatCase {
  const char* name;
  int mics, refs, rate, frame;
  const char* line;
};

// Pass-through copies exactly what came in, also for frames larger than
// the engine's 2 x 480 (the address sanitizer watches for overruns).
TEST(Vox2Module, UnsupportedFormatsPassTheMicrophonesThrough) {
  const FormatCase cases[] = {
      {"one microphone", 1, 2, 48000, 480, "[qorvak_vox2]:mic_num = 1 ,only support 2"},
      {"one reference", 2, 1, 48000, 480, "[qorvak_vox2]:ref_num = 1 ,only support 2"},
      {"16 kHz", 2, 2, 16000, 160, "[qorvak_vox2]:samplerate = 16000 ,only support 48000"},
      {"four microphones", 4, 2, 48000, 480, "[qorvak_vox2]:mic_num = 4 ,only support 2"},
      {"four references", 2, 4, 48000, 480, "[qorvak_vox2]:ref_num = 4 ,only support 2"},
      {"20 ms frames", 2, 2, 48000, 960, "[qorvak_vox2]:frame = 960 ,only support 480"},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.name);
    qktest::ScopedRoot root;
    LogCapture log;
    Scenario s;
    s.mics = c.mics;
    s.refs = c.refs;
    s.rate = c.rate;
    s.frame = c.frame;
    Harness h(s);
    EXPECT_TRUE(log.has(c.line)) << log.text();
    EXPECT_FALSE(h.module().format_ok());
    h.expect_pass_through();
  }
}

TEST(Vox2Module, DefaultsAndTheSummaryLine) {
  qktest::ScopedRoot root;
  LogCapture log;
  Harness h(Scenario{});
  EXPECT_TRUE(h.module().format_ok());
  const AiotHandle* e = h.module().engine();
  EXPECT_EQ(h.module().aec_add_delay_ms(), 20);
  EXPECT_EQ(e->aec_en, 1);
  EXPECT_EQ(e->aecnlp_en, 1);
  EXPECT_EQ(e->residualecho_min, 0.5f);
  EXPECT_EQ(e->bf_alpha, 0.999f);
  EXPECT_EQ(e->bf_gamma, 0.8f);
  EXPECT_EQ(e->ffns_en, 1);
  EXPECT_EQ(e->agc_en, 1);
  EXPECT_EQ(e->eq_en, 0);
  EXPECT_EQ(e->mask_min, 0.5f);
  EXPECT_EQ(e->agc_maxgain, 6.0f);
  EXPECT_TRUE(log.has("Vox2::Vox2 , aec_addDelayms, ap->bf_alpha, ap->bf_gamma, ap->ffns_en, ap->agc_en, "
                      "ap->eq_en, ap->mask_min, ap->agc_maxgain : 20 0.999000 0.800000 1 1 0 0.500000 6.000000 "))
      << log.text();
}

// Which engine fields a parameter text sets (the rest keep the defaults).
struct ParamCase {
  const char* name;
  const char* text;
  uint8_t eq_en, agc_en;
  float mask_min;
  int32_t delay;
  const char* line;  // expected in the log, or null
};

TEST(Vox2Module, ParameterTexts) {
  const ParamCase cases[] = {
      {"member only is read", R"({"qorvak_vox2":{"eq_en":1},"agc_en":0})", 1, 1, 0.5f, 20, "eq_en:1"},
      {"top level without a member", R"({"agc_en":0,"mask_min":0.25,"aec_addDelayms":35})", 0, 0, 0.25f, 35,
       "aec_addDelayms:35"},
      {"booleans and reals for flags", R"({"qorvak_vox2":{"eq_en":true,"agc_en":0.0}})", 1, 0, 0.5f, 20, nullptr},
      // A quoted word inside a string: valid JSON, read as it is.
      {"escaped quote inside a string", R"({"qorvak_vox2":{"note":"say \"hi\" \\ bye","eq_en":1,"mask_min":0.7}})",
       1, 1, 0.7f, 20, "mask_min:0.7"},
      // Not JSON as it stands (\Q is no escape); without backslashes it is.
      {"unescaped Windows path", R"({"qorvak_vox2":{"dump":"C:\QorvakTest\vox2","eq_en":1}})", 1, 1, 0.5f, 20,
       "eq_en:1"},
      {"wrong types keep the defaults", R"({"qorvak_vox2":{"eq_en":"1","mask_min":[0.1],"agc_en":null}})", 0, 1,
       0.5f, 20, "eq_en has a wrong type"},
      {"member that is no object", R"({"qorvak_vox2":5,"eq_en":1})", 0, 1, 0.5f, 20, nullptr},
      {"not JSON at all", R"({"qorvak_vox2":{"eq_en":1)", 0, 1, 0.5f, 20,
       R"([qorvak_vox2]:param is not json format: {"qorvak_vox2":{"eq_en":1)"},
      {"not JSON after the backslashes go", R"({"a":"C:\x",})", 0, 1, 0.5f, 20,
       R"([qorvak_vox2]:param is not json format: {"a":"C:x",})"},
  };
  for (const ParamCase& c : cases) {
    SCOPED_TRACE(c.name);
    qktest::ScopedRoot root;
    LogCapture log;
    Scenario s;
    s.param = c.text;
    Harness h(s);
    const AiotHandle* e = h.module().engine();
    EXPECT_EQ(e->eq_en, c.eq_en);
    EXPECT_EQ(e->agc_en, c.agc_en);
    EXPECT_EQ(e->mask_min, c.mask_min);
    EXPECT_EQ(h.module().aec_add_delay_ms(), c.delay);
    EXPECT_TRUE(h.module().format_ok());
    if (c.line) {
      EXPECT_TRUE(log.has(c.line)) << log.text();
    }
    const bool parse_failed = log.has("param is not json format");
    EXPECT_EQ(parse_failed, std::string(c.name).rfind("not JSON", 0) == 0) << log.text();
  }
}

// Settings outside what the engine can use are brought to the nearest
// bound, each with a WARN naming the key; the engine record holds the
// value used.
TEST(Vox2Module, OutOfRangeSettingsAreClampedWithAWarning) {
  struct Case {
    const char* text;
    const char* line;
    float gain, mask_min;
    int32_t delay;
  };
  const Case cases[] = {
      {R"({"agc_maxgain":1e30})", "agc_maxgain = 1e+30 is outside 1..16, 16 used", 16.0f, 0.5f, 20},
      {R"({"agc_maxgain":0.2})", "agc_maxgain = 0.2 is outside 1..16, 1 used", 1.0f, 0.5f, 20},
      {R"({"aec_addDelayms":1e9})", "aec_addDelayms = 1000000000 is too large, 1000 used", 6.0f, 0.5f, 1000},
      {R"({"aec_addDelayms":-5})", "aec_addDelayms = -5 is negative, 0 used", 6.0f, 0.5f, 0},
      {R"({"mask_min":-1})", "mask_min = -1 is outside 0..1, 0 used", 6.0f, 0.0f, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    qktest::ScopedRoot root;
    LogCapture log;
    Scenario s;
    s.param = c.text;
    Harness h(s);
    EXPECT_TRUE(log.has(c.line)) << log.text();
    EXPECT_EQ(h.module().engine()->agc_maxgain, c.gain);
    EXPECT_EQ(h.module().engine()->mask_min, c.mask_min);
    EXPECT_EQ(h.module().aec_add_delay_ms(), c.delay);
    EXPECT_TRUE(h.module().format_ok());
  }
}

TEST(Vox2Module, SamplesAreClippedAndScaledForTheEngine) {
  qktest::ScopedRoot root;
  Harness h(Scenario{});
  std::vector<float> mic(960, 0.0f), ref(960, 0.0f);
  const float in[] = {1.0f, 0.99f, -1.0f, -0.99f, 1.5f, -7.0f, 0.98f, 0.5f};
  for (size_t i = 0; i < std::size(in); ++i) {
    mic[i] = in[i];
    mic[480 + i] = -in[i];
    ref[i] = in[i];
    ref[480 + i] = in[i];
  }
  h.frame(mic.data(), ref.data());
  const float want[] = {0.98f, 0.99f, -0.98f, -0.99f, 0.98f, -0.98f, 0.98f, 0.5f};
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(h.module().engine_mic()[i], want[i] * 32768.0f);
    EXPECT_EQ(h.module().engine_mic()[480 + i], -want[i] * 32768.0f);
    EXPECT_EQ(h.module().engine_ref()[i], want[i] * 32768.0f);
    EXPECT_EQ(h.module().engine_ref()[480 + i], want[i] * 32768.0f);
  }
}

// Speech-like far end in both microphones, a loud stretch beyond full
// scale: frame by frame the module's channel 0 is the engine and its
// resampler on the clipped input, and every channel carries it.
TEST(Vox2Module, OutputIsTheEngineOnTheSameInput) {
  qktest::ScopedRoot root;
  const int frames = 60;
  const std::vector<float> far = aectest::speech_like(48000, frames / 100.0, 5, 0.2f * 32768.0f);
  const std::vector<float> near = aectest::speech_like(48000, frames / 100.0, 9, 0.1f * 32768.0f);
  Scenario s;
  s.param = R"({"qorvak_vox2":{"eq_en":1}})";
  Harness h(s);
  Fields f;
  f.eq_en = 1;
  DirectEngine direct(f);
  std::vector<float> mic(960), ref(960), want(480);
  double energy = 0.0;
  for (int n = 0; n < frames; ++n) {
    for (int i = 0; i < 480; ++i) {
      const size_t t = size_t(n * 480 + i);
      const float boost = n >= 20 && n < 25 ? 8.0f : 1.0f;  // well beyond full scale
      ref[size_t(i)] = far[t] / 32768.0f;
      ref[size_t(480 + i)] = 0.8f * far[t] / 32768.0f;
      mic[size_t(i)] = boost * (0.5f * far[t] + near[t]) / 32768.0f;
      mic[size_t(480 + i)] = boost * (0.4f * far[t] + near[t]) / 32768.0f;
    }
    h.frame(mic.data(), ref.data());
    direct.frame(mic.data(), ref.data(), want.data());
    const std::vector<float> out = h.stored();
    ASSERT_EQ(out.size(), 960u);
    ASSERT_EQ(std::vector<float>(out.begin(), out.begin() + 480), want) << "frame " << n;
    ASSERT_EQ(std::vector<float>(out.begin() + 480, out.end()), want) << "frame " << n;
    energy += qktest::energy(want, 0, 480);
  }
  EXPECT_GT(energy, 1e-3);  // the engine put something out
}

TEST(Vox2Module, DumpsAppearUnderTheMarker) {
  qktest::ScopedRoot root;
  ASSERT_TRUE(platform::make_dirs(platform::native_path("D:/tmp/test/dump_sp2")));
  Harness(Scenario{}).ramp_frames(4);  // released: the dumps are closed
  qk::modtest::expect_dumps(platform::native_path("D:/tmp/test"), {"sp2_in_near_", "sp2_in_far_", "sp2_output_"},
                            4u * 480u * sizeof(float));
}

}  // namespace
}  // namespace qk::vox2test
