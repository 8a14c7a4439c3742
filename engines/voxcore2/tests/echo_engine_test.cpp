// Echo cancellation through the exported frame function at 48 kHz, with
// the separation kept at identity and the other stages off, so that what
// is measured is the canceller: echo return loss enhancement on the
// far-end-only stretch, near-talker quality where only the near talker
// speaks, and recovery from bad samples.
#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <cstdio>
#include <limits>
#include <vector>

#include "echo_scene.h"
#include "engine_fields.h"
#include "qorvak_voxcore2.h"
#include "test_root.h"
#include "captured_stdout.h"

namespace {

using namespace qk::vc2test;
using qktest::CaptureStdout;
using qktest::GetCapturedStdout;

struct Setup {
  uint8_t aec_en;
  uint8_t aecnlp_en;
  float residual_min;
};

std::vector<float> run_engine(const EchoScene& s, const Setup& set, int fault_frame) {
  AiotHandle* e = qorvak_aiot_init();
  set_fields(e, {.bf_alpha = 1.0f, .ffns_en = 0, .agc_en = 0, .eq_en = 0});
  e->aec_en = set.aec_en;
  e->aecnlp_en = set.aecnlp_en;
  e->residualecho_min = set.residual_min;
  CaptureStdout();
  qorvak_aiot_config(e);
  std::vector<float> out(static_cast<size_t>(kSceneFrames) * 160);
  std::vector<float> mic(960), ref(960);
  for (int f = 0; f < kSceneFrames; ++f) {
    for (int c = 0; c < 2; ++c)
      for (int i = 0; i < 480; ++i) {
        mic[c * 480 + i] = s.mic[c][f * 480 + i];
        ref[c * 480 + i] = s.ref[c][f * 480 + i];
      }
    if (f == fault_frame) {
      mic[100] = std::numeric_limits<float>::quiet_NaN();
      ref[200] = std::numeric_limits<float>::infinity();
    }
    qorvak_aiot_test(e, mic.data(), ref.data(), out.data() + f * 160, nullptr);
  }
  GetCapturedStdout();
  qorvak_aiot_free(e);
  return out;
}

// Microphone power (48 kHz) over output power (16 kHz) on frames [a, b).
double erle_db(const EchoScene& s, const std::vector<float>& out, int a, int b) {
  const double in = qktest::energy(s.mic[0], a * 480, b * 480) / ((b - a) * 480.0);
  const double res = qktest::energy(out, a * 160, b * 160) / ((b - a) * 160.0);
  return 10.0 * std::log10(in / (res + 1e-9));
}

// The near talker where only it speaks, against what the engine makes of
// the same microphones without any echo (so that the fixed input filters
// and the rest of the chain count for nothing): best lag and gain.
double near_sdr_db(const std::vector<float>& clean, const std::vector<float>& out, int first, int last) {
  return qktest::sdr_db(clean, out, static_cast<size_t>(first) * 160, static_cast<size_t>(last) * 160, 400);
}

class EchoEngine : public testing::Test {
 protected:
  void SetUp() override {
    if (!qktest::speech_tools_available()) GTEST_SKIP() << "espeak-ng and sox are needed";
  }
  qktest::ScopedRoot root_;
};

constexpr int kShortTail = 1200;  // 25 ms at 48 kHz: delay and tail under 50 ms
constexpr int kLongTail = 12000;  // 250 ms

struct Case {
  const char* name;
  int tail;
  Setup setup;
  int fault_frame;
  double min_erle_db;  // frames 300 .. 667, or 600 .. 667 after a fault
  double min_near_sdr_db;
};

TEST_F(EchoEngine, CancellersMeetTheirFigures) {
  const EchoScene short_room = make_echo_scene(kShortTail);
  const EchoScene long_room = make_echo_scene(kLongTail);
  ASSERT_TRUE(short_room.ok() && long_room.ok());
  const Case cases[] = {
      {"mdf linear", kShortTail, {1, 0, 0.5f}, -1, 20.0, 6.0},
      {"mdf residual", kShortTail, {1, 1, 0.1f}, -1, 26.0, 6.0},
      {"mdf long tail", kLongTail, {1, 1, 0.1f}, -1, 12.0, 6.0},
      {"alternative", kShortTail, {0, 1, 0.5f}, -1, 15.0, 6.0},
      {"mdf after bad samples", kShortTail, {1, 1, 0.1f}, 300, 15.0, 6.0},
      {"alternative after bad samples", kShortTail, {0, 1, 0.5f}, 300, 15.0, 6.0},
  };
  double erle_of[std::size(cases)] = {};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const EchoScene& s = c.tail == kShortTail ? short_room : long_room;
    const std::vector<float> out = run_engine(s, c.setup, c.fault_frame);
    const double erle = c.fault_frame < 0 ? erle_db(s, out, 300, kNearStartFrame)
                                          : erle_db(s, out, c.fault_frame + 300, kNearStartFrame);
    const std::vector<float> clean = run_engine(s.without_echo(), c.setup, -1);
    const double sdr = near_sdr_db(clean, out, kFarEndFrame + 20, kSceneFrames - 10);
    std::printf("%s: ERLE %.1f dB, near-only SDR %.1f dB\n", c.name, erle, sdr);
    EXPECT_GE(erle, c.min_erle_db);
    EXPECT_GE(sdr, c.min_near_sdr_db);
    erle_of[i] = erle;
  }
  // The residual stage adds to what the short filters remove.
  EXPECT_GT(erle_of[1], erle_of[0] + 3.0);
}

}  // namespace
