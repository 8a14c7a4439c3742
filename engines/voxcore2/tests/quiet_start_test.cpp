// A recording that starts with digital silence (muted capture, file
// padding) or with nothing but rounding noise: once the talker starts, the
// output must carry the talker within half a second, whichever stages are
// switched on.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "engine_fields.h"
#include "qorvak_voxcore2.h"
#include "scenes.h"
#include "test_root.h"
#include "captured_stdout.h"

namespace {

constexpr int kRate = 48000;
constexpr size_t kLead = kRate;           // 1 s before the talker
constexpr size_t kTalk = 3 * kRate / 2;   // 1.5 s of talker
constexpr size_t kFollow = kRate / 2;     // the output must follow from here on (after the talker's start)
constexpr size_t kWindow = kRate / 5;     // 200 ms level windows

struct EngineDeleter {
  void operator()(AiotHandle* h) const { qorvak_aiot_free(h); }
};
using EnginePtr = std::unique_ptr<AiotHandle, EngineDeleter>;

double rms(const std::vector<float>& x, size_t b, size_t e) {
  double s = 0.0;
  for (size_t i = b; i < e; ++i) s += double(x[i]) * x[i];
  return std::sqrt(s / double(e - b));
}

struct Case {
  const char* name;
  float lead_rms;  // on the 16-bit scale; 0 is digital silence
  qk::vc2test::Fields fields;
};

TEST(VoxCore2QuietStart, OutputFollowsTheTalkerSoonAfterASilentStart) {
  qktest::ScopedRoot root;
  if (!qktest::speech_tools_available()) GTEST_SKIP() << "espeak-ng or sox missing";
  auto speech = qktest::fill_to(
      qktest::spoken("en", "Please send the quarterly report to the whole team by Friday.", kRate), kTalk, kRate);
  ASSERT_EQ(speech.size(), kTalk);
  {
    // About -30 dBFS over the whole stretch.
    const double g = 32768.0 * std::pow(10.0, -30.0 / 20.0) / rms(speech, 0, kTalk);
    for (float& v : speech) v = static_cast<float>(v * g);
  }

  const Case cases[] = {
      {"digital silence, every stage on", 0.0f, {.eq_en = 0}},
      {"rounding noise (-150 dBFS), every stage on", 1e-3f, {.eq_en = 0}},
      {"digital silence, switchable stages off", 0.0f, {.ffns_en = 0, .agc_en = 0, .eq_en = 0, .aecnlp_en = 0}},
      {"rounding noise (-150 dBFS), switchable stages off", 1e-3f,
       {.ffns_en = 0, .agc_en = 0, .eq_en = 0, .aecnlp_en = 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Microphone 0 hears the talker first; microphone 1 four samples later
    // and a little weaker.
    std::mt19937 rng(11);
    std::normal_distribution<float> lead(0.0f, 1.0f);
    std::vector<float> x[2];
    for (auto& ch : x) ch.resize(kLead + kTalk);
    for (size_t n = 0; n < kLead + kTalk; ++n) {
      const float s0 = n >= kLead ? speech[n - kLead] : 0.0f;
      const float s1 = n >= kLead + 4 ? 0.8f * speech[n - kLead - 4] : 0.0f;
      x[0][n] = s0 + c.lead_rms * lead(rng);
      x[1][n] = s1 + c.lead_rms * lead(rng);
    }

    EnginePtr e(qorvak_aiot_init());
    ASSERT_TRUE(e);
    qk::vc2test::set_fields(e.get(), c.fields);
    qktest::CaptureStdout();
    qorvak_aiot_config(e.get());
    std::vector<float> mic(960), ref(960, 0.0f), out(160), y;
    for (size_t pos = 0; pos + 480 <= x[0].size(); pos += 480) {
      for (int n = 0; n < 480; ++n) {
        mic[n] = x[0][pos + n];
        mic[480 + n] = x[1][pos + n];
      }
      qorvak_aiot_test(e.get(), mic.data(), ref.data(), out.data(), nullptr);
      y.insert(y.end(), out.begin(), out.end());
    }
    qktest::GetCapturedStdout();

    // Every 200 ms window of voice from half a second after the start on:
    // the output (16 kHz) may lose a little to noise suppression but not
    // fall silent.
    double loudest = 0.0;
    for (size_t b = kLead + kFollow; b + kWindow <= x[0].size(); b += kWindow)
      loudest = std::max(loudest, rms(x[0], b, b + kWindow));
    int voiced = 0;
    for (size_t b = kLead + kFollow; b + kWindow <= x[0].size(); b += kWindow) {
      const double in = rms(x[0], b, b + kWindow);
      if (in < loudest / 30.0) continue;
      ++voiced;
      const double o = rms(y, b / 3, (b + kWindow) / 3);
      EXPECT_GT(20 * std::log10(o / in + 1e-30), -20.0)
          << "window at " << double(b - kLead) / kRate << " s after the talker's start";
    }
    EXPECT_GE(voiced, 3);
  }
}

}  // namespace
