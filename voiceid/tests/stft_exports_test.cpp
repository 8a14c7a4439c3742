/*
 * Checks the transform's exported calls against values worked out in the test: the window of each
 * type against its symmetric cosine formula, and one analysis step against a direct FFT of the
 * same windowed samples. Both tests read the state's window array directly, so they depend on its
 * layout.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "qorvak_voiceid_stft.h"

namespace {

// The window spans window_length points; the rest of the transform is zero.
TEST(VoiceIdStft, WindowOverItsOwnLength) {
  struct Case {
    int type, length;
  } cases[] = {{0, 320}, {1, 320}, {0, 200}, {2, 257}, {3, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    StftState* s = qorvak_stft_create();
    ASSERT_NE(s, nullptr);
    qorvak_stft_init(s, 320, c.type, c.length, 160);
    for (int i = 0; i < 320; ++i) {
      const double a = 2 * M_PI * i / (c.length - 1);
      double w = 0;
      if (i < c.length) {
        switch (c.type) {
          case 0: w = 0.5 - 0.5 * std::cos(a); break;
          case 1: w = std::sqrt(0.5 - 0.5 * std::cos(a)); break;
          case 2: w = 0.54 - 0.46 * std::cos(a); break;
          default: w = 0.42 - 0.5 * std::cos(a) + 0.08 * std::cos(2 * a); break;
        }
      }
      ASSERT_NEAR(s->window[i], w, 2e-6) << i;
    }
    qorvak_stft_release(s);
  }
}

// Analysis through the exports: the windowed history's FFT, fft_size + 2
// floats.
TEST(VoiceIdStft, AnalysisStep) {
  StftState* s = qorvak_stft_create();
  qorvak_stft_init(s, 320, 1, 320, 160);
  std::vector<float> x(160), spec(322), direct(322), frame(320, 0.0f);
  for (int i = 0; i < 160; ++i) x[i] = std::sin(0.3f * i);
  int n = 0;
  qorvak_time_to_frequency(s, x.data(), 160, spec.data(), &n);
  EXPECT_EQ(n, 322);
  // A fresh state holds no past audio, so the first 160-sample hop lands in the second half of the
  // 320-point frame, behind zeros. The spectra are compared exactly, so this product must stay in
  // float.
  for (int i = 0; i < 160; ++i) frame[160 + i] = x[i] * s->window[160 + i];
  qorvak_fft(frame.data(), 320, direct.data());
  EXPECT_EQ(spec, direct);
  qorvak_stft_release(s);
}

}  // namespace
