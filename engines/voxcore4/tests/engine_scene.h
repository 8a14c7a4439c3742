// A four-microphone scene at 48 kHz for the engine's tests and benchmark:
// an espeak-ng talker in sox noise on four microphones, and two quiet
// echo references, as 16-bit samples in 10 ms frames.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "scenes.h"

namespace qk::vc4test {

struct Scene48 {
  std::vector<int16_t> mic;  // frame f: mic[f * 1920 ..] = 4 x 480 planar
  std::vector<int16_t> ref;  // frame f: ref[f * 960 ..] = 2 x 480 planar
  size_t frames = 0;
  const int16_t* mic_frame(size_t f) const { return mic.data() + (f % frames) * 1920; }
  const int16_t* ref_frame(size_t f) const { return ref.data() + (f % frames) * 960; }
};

inline int16_t pcm(float x) { return static_cast<int16_t>(std::lround(std::clamp(x, -32768.0f, 32767.0f))); }

// Needs an active ScopedRoot; empty (frames 0) when the tools fail.
inline Scene48 make_scene48(double seconds = 1.0) {
  Scene48 s;
  const size_t n = static_cast<size_t>(48000 * seconds) / 480 * 480;
  const std::vector<float> talker =
      qktest::fill_to(qktest::spoken("en-us", "Please turn the lights on in the kitchen.", 48000), n, 48000);
  if (talker.empty()) return s;
  const qktest::FourMicScene room = qktest::four_mic_scene(talker, 48000, 300.0f, 5);
  if (room.mics[0].empty()) return s;
  s.frames = n / 480;
  s.mic.resize(s.frames * 1920);
  s.ref.resize(s.frames * 960);
  for (size_t f = 0; f < s.frames; ++f) {
    for (int c = 0; c < 4; ++c)
      for (int i = 0; i < 480; ++i) s.mic[f * 1920 + c * 480 + i] = pcm(room.mics[c][f * 480 + i]);
    for (int c = 0; c < 2; ++c)
      for (int i = 0; i < 480; ++i) s.ref[f * 960 + c * 480 + i] = pcm(0.05f * room.noise[c][f * 480 + i]);
  }
  return s;
}

}  // namespace qk::vc4test
