// The keyword engine's 16 kHz echo scene, shared by its tests, the wake2
// module's tests and the benchmark: a stereo far end spoken by espeak-ng,
// played by two loudspeakers through a synthetic room into both
// microphones; a near talker (espeak-ng) from frame 400, louder on
// microphone 1; pink noise from sox. The far end stops at frame 550,
// leaving a near-only stretch. Samples in -1..1.
#pragma once

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "scenes.h"
#include "signal_metrics.h"

namespace qk::waketest {

inline constexpr int kRate = 16000;
inline constexpr int kFrame = 160;
inline constexpr int kFrames = 800;          // 8 s
inline constexpr int kNearStartFrame = 400;
inline constexpr int kFarEndFrame = 550;

struct WakeScene {
  std::vector<float> mic[2];
  std::vector<float> ref[2];
  std::vector<float> near[2];  // the near talker as each microphone hears it
  bool ok() const { return !mic[0].empty(); }
  size_t samples() const { return mic[0].size(); }
  // The 640 planar engine input of frame f.
  void frame(int f, float* in) const {
    const std::vector<float>* ch[4] = {&mic[0], &mic[1], &ref[0], &ref[1]};
    for (int c = 0; c < 4; ++c)
      std::copy_n(ch[c]->begin() + static_cast<long>(f) * kFrame, kFrame, in + c * kFrame);
  }
};

inline std::vector<float> scaled_to(std::vector<float> x, double rms) {
  const double e = qktest::energy(x, 0, x.size());
  const float g = static_cast<float>(rms / std::sqrt(e / static_cast<double>(x.size()) + 1e-12));
  for (float& v : x) v *= g;
  return x;
}

// Pink noise from sox at 16 kHz (repeatable), or empty.
inline std::vector<float> sox_pink_noise(double seconds) {
  const std::string path = platform::root() + "/wake_noise.wav";
  if (!qktest::run_program({"sox", "-R", "-D", "-n", "-r", "16000", "-b", "16", "-c", "1", path, "synth",
                            std::to_string(seconds), "pinknoise", "vol", "0.5"}))
    return {};
  std::vector<float> x = qktest::read_wav_mono(path);
  for (float& v : x) v /= 32768.0f;
  return x;
}

// ref1_gain scales the second loudspeaker (0: silent reference 1). A state
// root must be active.
inline WakeScene make_wake_scene(float ref1_gain = 0.8f, bool near_talker = true) {
  WakeScene s;
  const size_t n = static_cast<size_t>(kFrames) * kFrame;
  std::vector<float> far = qktest::spoken(
      "en-us",
      "The quick brown fox jumps over the lazy dog. She sells sea shells by the sea shore, and the shells "
      "she sells are surely sea shells.",
      kRate);
  std::vector<float> talker = qktest::spoken(
      "en-gb-x-rp", "Peter Piper picked a peck of pickled peppers. How much wood would a woodchuck chuck?", kRate);
  std::vector<float> noise = sox_pink_noise(static_cast<double>(n) / kRate + 0.1);
  if (far.empty() || talker.empty() || noise.size() < n) return s;
  far = scaled_to(qktest::fill_to(far, n, kRate), 0.12);
  for (size_t i = static_cast<size_t>(kFarEndFrame) * kFrame; i < n; ++i) far[i] = 0.0f;
  qktest::StereoFarEnd st = qktest::stereo_far_end(far, 12, ref1_gain);
  const std::vector<float> speakers[2] = {st.left, st.right};
  const int echo_delay[2][2] = {{32, 34}, {50, 48}};
  const float echo_gain[2][2] = {{0.9f, 0.8f}, {0.6f, 0.7f}};
  const qktest::TwoMicScene echo = qktest::two_mic_room(speakers, echo_delay, echo_gain, 800, 11);

  std::vector<float> near(n, 0.0f);
  if (near_talker) {
    const size_t start = static_cast<size_t>(kNearStartFrame) * kFrame;
    talker = qktest::fill_to(talker, n - start, kRate);
    for (size_t i = 0; i < talker.size(); ++i) near[start + i] = talker[i];
    near = scaled_to(near, 0.03 * std::sqrt(static_cast<double>(n) / (n - start)));
  }
  const std::vector<float> talkers[2] = {near, std::vector<float>(n, 0.0f)};
  const int near_delay[2][2] = {{3, 0}, {0, 0}};
  const float near_gain[2][2] = {{0.5f, 1.0f}, {0.0f, 0.0f}};
  const qktest::TwoMicScene nearimg = qktest::two_mic_room(talkers, near_delay, near_gain, 200, 23);

  const std::vector<float> pink = scaled_to(std::vector<float>(noise.begin(), noise.begin() + n), 0.0015);
  for (int m = 0; m < 2; ++m) {
    s.near[m] = nearimg.images[0][m];
    s.mic[m].resize(n);
    for (size_t i = 0; i < n; ++i) s.mic[m][i] = echo.mics[m][i] + s.near[m][i] + pink[i];
  }
  s.ref[0] = st.left;
  s.ref[1] = st.right;
  return s;
}

// Level in dB of x[b, e).
inline double level_db(const std::vector<float>& x, size_t b, size_t e) {
  return 10.0 * std::log10(qktest::energy(x, b, e) / static_cast<double>(e - b) + 1e-20);
}

}  // namespace qk::waketest
