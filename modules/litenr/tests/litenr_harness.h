// The module object on a frame buffer of its own: an input node's
// microphone item, the module, its stored "out" and "mask".
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "LiteNr.h"

#include "../../common/tests/module_harness.h"

namespace qk::litenrtest {

struct Scenario {
  int mics = 1;
  int rate = 16000;
  int frame = 160;
  std::string param = "{}";
};

class Harness : public qk::modtest::ModuleHarness<qk::litenr::QKSCNS> {
 public:
  explicit Harness(const Scenario& s)
      : ModuleHarness({.name = "qorvak_litenr", .mics = s.mics, .ref_item = false, .rate = s.rate, .frame = s.frame,
                       .param = s.param, .outputs = {"out", "mask"}}) {}
};

// A test signal: tones and a little noise, the same on every channel.
inline std::vector<float> signal_frame(int channels, int frame, int rate, int index) {
  std::vector<float> v(static_cast<size_t>(channels * frame));
  unsigned seed = 1234u + static_cast<unsigned>(index);
  for (int i = 0; i < frame; ++i) {
    const double t = double(index * frame + i) / rate;
    seed = seed * 1664525u + 1013904223u;
    const float noise = (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 0.02f;
    const float x = float(0.2 * std::sin(2 * M_PI * 440 * t) + 0.1 * std::sin(2 * M_PI * 2500 * t) +
                          (rate > 16000 ? 0.05 * std::sin(2 * M_PI * 11000 * t) : 0.0)) + noise;
    for (int c = 0; c < channels; ++c) v[static_cast<size_t>(c * frame + i)] = x;
  }
  return v;
}

// Square-root Hann analysis and synthesis over 2 frame points with hop
// frame: out[t] = in[t - frame] times this gain at t mod frame.
inline std::vector<float> window_ripple(int frame) {
  const int n = 2 * frame;
  std::vector<float> g(static_cast<size_t>(frame));
  for (int i = 0; i < frame; ++i) {
    auto w2 = [n](int k) { return 0.5 - 0.5 * std::cos(2 * M_PI * k / (n - 1)); };
    g[static_cast<size_t>(i)] = static_cast<float>(w2(i) + w2(i + frame));
  }
  return g;
}

}  // namespace qk::litenrtest
