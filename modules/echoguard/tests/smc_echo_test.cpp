// SMC canceller on synthetic echo: two microphones in a synthetic room,
// far end played on reference 0 (reference 1 carries the same signal).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "SmcAec.h"
#include "echo_signals.h"
#include "captured_stdout.h"

namespace {

using echotest::kFrame;

ModuleConfig smc_config(int mics, int refs) {
  ModuleConfig c;
  c.samplerate = 48000;
  c.mic_num = mics;
  c.ref_num = refs;
  c.module_frame_ms = 10;
  c.module_frame_size = kFrame;
  c.module_name = "qorvak_echoguard";
  return c;
}

struct EchoScene {
  std::vector<float> far;
  std::vector<std::vector<float>> echo;  // per microphone
};

EchoScene scene(size_t frames, int delay, unsigned seed) {
  EchoScene s;
  s.far = echotest::speech_like(frames * kFrame, seed, 0.15f);
  for (int m = 0; m < 2; ++m)
    s.echo.push_back(echotest::convolve(s.far, echotest::room(delay + 24 * m, 1200, 0.5f, seed + 10 + unsigned(m))));
  return s;
}

struct Measured {
  double erle_linear = 0, erle_nlp = 0;
};

// ERLE over frames [from, to) of the processed signals, per microphone
// (minimum of the two).
Measured run_scene(CSmcAec& aec, const EchoScene& s, size_t from) {
  const size_t frames = s.far.size() / kFrame;
  std::vector<float> mic(2 * kFrame), ref(2 * kFrame);
  double in_e[2] = {}, lin_e[2] = {}, nlp_e[2] = {};
  for (size_t f = 0; f < frames; ++f) {
    for (int m = 0; m < 2; ++m) std::memcpy(&mic[size_t(m) * kFrame], &s.echo[size_t(m)][f * kFrame], kFrame * 4);
    std::memcpy(&ref[0], &s.far[f * kFrame], kFrame * 4);
    std::memcpy(&ref[kFrame], &s.far[f * kFrame], kFrame * 4);
    aec.run(mic.data(), ref.data());
    if (f < from) continue;
    for (int m = 0; m < 2; ++m) {
      in_e[m] += echotest::energy(&s.echo[size_t(m)][f * kFrame], kFrame);
      lin_e[m] += echotest::energy(aec.linear_output() + m * kFrame, kFrame);
      nlp_e[m] += echotest::energy(aec.nlp_output() + m * kFrame, kFrame);
    }
  }
  Measured r;
  r.erle_linear = std::min(echotest::db(in_e[0] / lin_e[0]), echotest::db(in_e[1] / lin_e[1]));
  r.erle_nlp = std::min(echotest::db(in_e[0] / nlp_e[0]), echotest::db(in_e[1] / nlp_e[1]));
  return r;
}

TEST(CSmcAecEcho, CancelsRoomEchoOnFarEndOnlyAudio) {
  CSmcAec aec;
  qktest::CaptureStdout();
  aec.Init(smc_config(2, 2));
  aec.update_param("{\"qorvak_echoguard\":{\"volume_value\":50}}");
  EchoScene s = scene(1000, 240, 1);
  Measured r = run_scene(aec, s, 500);
  qktest::GetCapturedStdout();
  EXPECT_EQ(aec.core()->delay_set, 0) << "a 5 ms echo needs no bulk delay";
  EXPECT_GT(r.erle_linear, 15.0);
  EXPECT_GT(r.erle_nlp, 20.0);
}

TEST(CSmcAecEcho, FindsAHundredAndTwentyMillisecondBulkDelay) {
  CSmcAec aec;
  qktest::CaptureStdout();
  aec.Init(smc_config(2, 2));
  aec.update_param("{\"qorvak_echoguard\":{\"volume_value\":50}}");
  EchoScene s = scene(1500, 5760, 2);
  Measured r = run_scene(aec, s, 1000);
  const std::string printed = qktest::GetCapturedStdout();
  EXPECT_NE(printed.find("12 "), std::string::npos) << printed;
  EXPECT_EQ(aec.core()->delay_set, 1);
  EXPECT_EQ(aec.core()->lines[0].delay, 5760);
  EXPECT_EQ(aec.core()->lines[1].delay, 5776);
  EXPECT_GT(r.erle_linear, 15.0);
  EXPECT_GT(r.erle_nlp, 20.0);
}

// A near talker far above the echo through the first estimation windows
// must not leave a wrong bulk delay behind (the talker alone makes the
// largest cross-spectrum sum at 9 frames here). Once the talker stops, a
// fresh window finds the 120 ms echo's own delay, and the 5 ms echo, which
// needs none, is cancelled.
TEST(CSmcAecEcho, DoubleTalkInTheEstimationWindowSetsNoWrongDelay) {
  struct Case {
    const char* name;
    int echo_delay;  // samples
    float talker;    // level of the near talker (the echo is about 0.07)
    int bulk_delay;  // the delay a clean estimate sets, 0: none
  };
  const Case cases[] = {{"120 ms echo", 5760, 1.0f, 5760}, {"5 ms echo", 240, 3.0f, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CSmcAec aec;
    qktest::CaptureStdout();
    aec.Init(smc_config(2, 2));
    aec.update_param("{\"qorvak_echoguard\":{\"volume_value\":50}}");
    EchoScene s = scene(1500, c.echo_delay, 4);
    // The talker covers the first 6 s: the first two windows.
    const std::vector<float> talker = echotest::speech_like(600 * kFrame, 77, c.talker);
    for (int m = 0; m < 2; ++m)
      for (size_t n = 0; n < talker.size(); ++n) s.echo[size_t(m)][n] += talker[n];
    Measured r = run_scene(aec, s, 1200);
    qktest::GetCapturedStdout();
    EXPECT_EQ(aec.core()->delay_set, c.bulk_delay > 0 ? 1 : 0);
    EXPECT_EQ(aec.core()->lines[0].delay, c.bulk_delay);
    EXPECT_GT(r.erle_linear, 15.0);
  }
}

// The bulk delay is looked for only in the canceller's first 1000 frames.
TEST(CSmcAecEcho, FarEndStartingAfterAThousandFramesGetsNoDelay) {
  CSmcAec aec;
  qktest::CaptureStdout();
  aec.Init(smc_config(2, 2));
  aec.update_param("{\"qorvak_echoguard\":{\"volume_value\":50}}");
  EchoScene s = scene(1400, 5760, 3);
  for (int m = 0; m < 2; ++m) std::fill(s.echo[size_t(m)].begin(), s.echo[size_t(m)].begin() + 1000 * kFrame, 0.0f);
  std::fill(s.far.begin(), s.far.begin() + 1000 * kFrame, 0.0f);
  run_scene(aec, s, 1400);
  qktest::GetCapturedStdout();
  EXPECT_EQ(aec.core()->delay_set, 0);
  EXPECT_EQ(aec.core()->lines[0].delay, 0);
  EXPECT_EQ(aec.core()->lines[1].delay, 96);
}

}  // namespace
