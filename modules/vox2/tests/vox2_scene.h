// The 48 kHz echo scene of the vox2 and litenr tests and their benchmark:
// a stereo far end spoken by espeak-ng, played by two loudspeakers of a
// synthetic room with a path of its own to each of two microphones, a near
// talker, and sox pink noise 20 dB below the near speech. In order: noise
// only (the first 15 %), the far end (15 % to 75 %), the near talker
// (from 55 %, so the two overlap), near talker and noise alone at the end.
// Samples in -1..1.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#include "scenes.h"
#include "tests/echo_scene.h"

namespace qk::vox2test {

inline constexpr int kSceneRate = 48000;
inline constexpr int kSceneFrame = 480;

struct Vox2Scene {
  int frames = 0;
  int far_start = 0, far_end = 0, near_start = 0;  // frames
  std::vector<float> mic[2], ref[2], near[2], noise[2], echo[2];
  bool ok() const { return !mic[0].empty(); }
  size_t samples() const { return static_cast<size_t>(frames) * kSceneFrame; }
};

// A state root must be active (espeak-ng and sox write under it).
inline Vox2Scene make_vox2_scene(int frames) {
  Vox2Scene s;
  const size_t n = static_cast<size_t>(frames) * kSceneFrame;
  std::vector<float> far = qktest::spoken(
      "en-us",
      "The quick brown fox jumps over the lazy dog. She sells sea shells by the sea shore, and the shells "
      "she sells are surely sea shells.",
      kSceneRate);
  std::vector<float> talk = qktest::spoken(
      "en-gb-x-rp", "Peter Piper picked a peck of pickled peppers. How much wood would a woodchuck chuck?",
      kSceneRate);
  if (far.empty() || talk.empty()) return s;
  s.frames = frames;
  s.far_start = frames * 15 / 100;
  s.far_end = frames * 75 / 100;
  s.near_start = frames * 55 / 100;
  const size_t fb = size_t(s.far_start) * kSceneFrame, fe = size_t(s.far_end) * kSceneFrame;
  const size_t nb = size_t(s.near_start) * kSceneFrame;

  std::vector<float> played(n, 0.0f);
  far = vc2test::scaled_to(qktest::fill_to(far, fe - fb, kSceneRate), 4000.0);
  std::copy(far.begin(), far.end(), played.begin() + long(fb));
  const qktest::StereoFarEnd stereo = qktest::stereo_far_end(played, 36, 0.8f);
  const std::vector<float> speakers[2] = {stereo.left, stereo.right};
  const int delay[2][2] = {{96, 101}, {150, 144}};
  const float gain[2][2] = {{0.9f, 0.8f}, {0.6f, 0.7f}};
  std::vector<float> echo[2];
  vc2test::room_sum(speakers, 2, delay, gain, 4800, 11, echo);

  std::vector<float> talker(n, 0.0f);
  talk = vc2test::scaled_to(qktest::fill_to(talk, n - nb, kSceneRate), 1500.0);
  std::copy(talk.begin(), talk.end(), talker.begin() + long(nb));
  // Broadside: both microphones hear the talker alike.
  const std::vector<float> near = vc2test::fft_convolve(talker, aectest::room_ir(20, 2400, 1.0f, 23));
  const std::vector<float> pink = qktest::sox_noise(2 * n, kSceneRate, 150.0f);
  if (pink.empty()) {
    s.frames = 0;
    return s;
  }
  const float k = 1.0f / 32768.0f;
  for (int m = 0; m < 2; ++m) {
    s.ref[m].resize(n);
    s.mic[m].resize(n);
    s.near[m].resize(n);
    s.noise[m].resize(n);
    s.echo[m].resize(n);
    for (size_t i = 0; i < n; ++i) {
      s.ref[m][i] = speakers[m][i] * k;
      s.near[m][i] = near[i] * k;
      s.echo[m][i] = echo[m][i] * k;
      // Two stretches of one sox recording: independent noise per microphone.
      s.noise[m][i] = pink[size_t(m) * n + i] * k;
      s.mic[m][i] = s.echo[m][i] + s.near[m][i] + s.noise[m][i];
    }
  }
  return s;
}

}  // namespace qk::vox2test
