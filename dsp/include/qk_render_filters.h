// Rendering filters of the two-microphone spatial renderer: four tables of
// 160 complex values (bins 1..160, real part first), T_1 and T_2 for the
// first output channel, T_3 and T_4 for the second (T_4 equals T_2). A
// channel's bin k is sqrt(2) * S_0 * T_a(k) + 0.5j * (S_1 - S_2) * T_b(k)
// for its three rendered sources S_0..S_2.
//
// The four-microphone renderer has three rows per ear and adds
// 0.5 * (S_4 - S_3) * T_c(k) for its two further sources.
#pragma once

namespace qk::dsp {

inline constexpr int kRenderBins = 160;
inline constexpr int kRenderTables = 4;
inline constexpr float kSqrt2 = 1.4142135f;

// kRenderFilters[t] is T_(t+1); entry 2(k-1) is bin k's real part.
extern const float kRenderFilters[kRenderTables][2 * kRenderBins];

// kRenderFilters3D[ear][row], laid out as kRenderFilters.
inline constexpr int kRenderEars = 2;
inline constexpr int kRenderRows3D = 3;
extern const float kRenderFilters3D[kRenderEars][kRenderRows3D][2 * kRenderBins];

// One bin: out = sqrt(2) * s0 * ta + 0.5j * (s1 - s2) * tb (complex pairs).
inline void render_bin(const float* s0, const float* s1, const float* s2, const float* ta,
                       const float* tb, float* out) {
  const float ar = kSqrt2 * s0[0], ai = kSqrt2 * s0[1];
  // 0.5j * (s1 - s2)
  const float br = -0.5f * (s1[1] - s2[1]), bi = 0.5f * (s1[0] - s2[0]);
  out[0] = ta[0] * ar - ta[1] * ai + tb[0] * br - tb[1] * bi;
  out[1] = ta[0] * ai + ta[1] * ar + tb[0] * bi + tb[1] * br;
}

// One bin of the four-microphone renderer: render_bin over s0..s2 with ta,
// tb, plus 0.5 * (s4 - s3) * tc.
inline void render_bin_3d(const float* s0, const float* s1, const float* s2, const float* s3, const float* s4,
                          const float* ta, const float* tb, const float* tc, float* out) {
  render_bin(s0, s1, s2, ta, tb, out);
  const float dr = 0.5f * (s4[0] - s3[0]), di = 0.5f * (s4[1] - s3[1]);
  out[0] += tc[0] * dr - tc[1] * di;
  out[1] += tc[0] * di + tc[1] * dr;
}

}  // namespace qk::dsp
