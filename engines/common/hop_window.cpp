/*
 * Cuts a stream into half-overlapping windowed frames for the FFT and overlap-adds them back; hist
 * carries one hop between calls, so each stream needs its own for each direction.
 */
#include "hop_window.h"

#include <cmath>
#include <cstring>
#include <numbers>

namespace qk::eng {

namespace {
struct Window {
  explicit Window(int n) : n(n) {
    for (int i = 0; i < n; ++i) {
      // The squares at i and i + n / 2 add up to one, so windowing in both analysis and synthesis
      // keeps the level: for n = 320, i = 80 and 240 give 0.5 each.
      w[i] = static_cast<float>(std::sqrt(0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * i / n))));
    }
  }
  int n;
  float w[1280];
};
}  // namespace

const float* sqrt_hann(int n) {
  static const Window w320(320);
  static const Window w640(640);
  static const Window w1280(1280);
  if (n == 320) return w320.w;
  // Any length other than 320 and 640 gets the 1280 table.
  return n == 640 ? w640.w : w1280.w;
}

void analyse_hop(QorvakFftSetup* fft, float* hist, const float* in, int hop, float* frame, float* spec) {
  const float* win = sqrt_hann(2 * hop);
  for (int n = 0; n < hop; ++n) {
    frame[n] = hist[n] * win[n];
    frame[hop + n] = in[n] * win[hop + n];
  }
  // Must follow the loop, which still needs the previous hop.
  std::memcpy(hist, in, hop * sizeof(float));
  Qorvak_spxfft_float(fft, frame, spec);
}

void synthesise_hop(QorvakFftSetup* fft, const float* spec, int hop, float* frame, float* hist, float* out,
                    float scale) {
  const float* win = sqrt_hann(2 * hop);
  Qorvak_spxIfft_float(fft, spec, frame);
  for (int n = 0; n < 2 * hop; ++n) frame[n] *= win[n];
  for (int n = 0; n < hop; ++n) out[n] = (frame[n] + hist[n]) * scale;
  std::memcpy(hist, frame + hop, hop * sizeof(float));
}

}  // namespace qk::eng
