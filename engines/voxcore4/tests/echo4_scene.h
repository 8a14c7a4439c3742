// An echo scene of the four-microphone engine at 48 kHz, shared by its
// tests and its benchmark: a stereo far end spoken by espeak-ng, played by
// two loudspeakers of a synthetic room (tails of 150 ms) with its own path
// to each of the four microphones; far end only for the first half, a near
// talker from then on, the far end stopping at 8 s.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "../../voxcore2/tests/echo_scene.h"

namespace qk::vc4test {

inline constexpr int kEchoFrames = 1000;     // 10 s of 10 ms frames
inline constexpr int kEchoNearFrame = 500;   // double talk from here
inline constexpr int kEchoFarEndFrame = 800; // near only from here

struct EchoScene4 {
  std::vector<float> mic[4];   // 48 kHz, 16-bit scale
  std::vector<float> ref[2];   // the loudspeaker signals
  std::vector<float> near[4];  // the near talker at each microphone
  bool ok() const { return !mic[0].empty(); }
  // 10 ms frame f as the engine takes it: 4 x 480 and 2 x 480 planar.
  void frame(size_t f, int16_t* mics, int16_t* refs, bool with_echo = true) const {
    auto pcm = [](float x) { return static_cast<int16_t>(std::lround(std::clamp(x, -32768.0f, 32767.0f))); };
    for (int c = 0; c < 4; ++c)
      for (int i = 0; i < 480; ++i)
        mics[c * 480 + i] = pcm(with_echo ? mic[c][f * 480 + i] : near[c][f * 480 + i]);
    for (int k = 0; k < 2; ++k)
      for (int i = 0; i < 480; ++i) refs[k * 480 + i] = with_echo ? pcm(ref[k][f * 480 + i]) : 0;
  }
};

// A state root must be active; empty when the speech tools fail.
inline EchoScene4 make_echo_scene4() {
  EchoScene4 s;
  const size_t n = static_cast<size_t>(kEchoFrames) * 480;
  std::vector<float> far = qktest::spoken(
      "en-us",
      "The quick brown fox jumps over the lazy dog. She sells sea shells by the sea shore, and the shells "
      "she sells are surely sea shells. A stitch in time saves nine.",
      48000);
  std::vector<float> near = qktest::spoken(
      "en-gb-x-rp", "Peter Piper picked a peck of pickled peppers. How much wood would a woodchuck chuck?", 48000);
  if (far.empty() || near.empty()) return s;
  far = qk::vc2test::scaled_to(qktest::fill_to(far, n, 48000), 3000.0);
  for (size_t i = static_cast<size_t>(kEchoFarEndFrame) * 480; i < n; ++i) far[i] = 0.0f;
  const qktest::StereoFarEnd stereo = qktest::stereo_far_end(far, 36, 0.8f);
  s.ref[0] = stereo.left;
  s.ref[1] = stereo.right;

  const size_t near_start = static_cast<size_t>(kEchoNearFrame) * 480;
  std::vector<float> talker(n, 0.0f);
  near = qktest::fill_to(near, n - near_start, 48000);
  for (size_t i = 0; i < near.size(); ++i) talker[near_start + i] = near[i];
  talker = qk::vc2test::scaled_to(talker, 500.0 * std::sqrt(static_cast<double>(n - near_start) / n));

  // Loudspeaker 0 left of the array, loudspeaker 1 right of it; the
  // talker in front.
  const int delay[2][4] = {{96, 101, 105, 100}, {150, 144, 141, 147}};
  // The tails carry about 33 times the direct path's energy.
  const float gain[2][4] = {{0.17f, 0.15f, 0.14f, 0.16f}, {0.12f, 0.13f, 0.14f, 0.13f}};
  const std::vector<float>* speakers[2] = {&s.ref[0], &s.ref[1]};
  for (int m = 0; m < 4; ++m) {
    s.mic[m].assign(n, 0.0f);
    for (int k = 0; k < 2; ++k) {
      const std::vector<float> y = qk::vc2test::fft_convolve(
          *speakers[k], aectest::room_ir(delay[k][m], 7200, gain[k][m], 11 + 10 * k + m));
      for (size_t i = 0; i < n; ++i) s.mic[m][i] += y[i];
    }
    s.near[m] = qk::vc2test::fft_convolve(talker, aectest::room_ir(20 + 2 * m, 2400, 1.0f, 23 + m));
    for (size_t i = 0; i < n; ++i) s.mic[m][i] += s.near[m][i];
  }
  return s;
}

}  // namespace qk::vc4test
