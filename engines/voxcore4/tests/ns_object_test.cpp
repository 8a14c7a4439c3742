// The four-microphone task's noise-suppression object: mask mode with
// pinned masks (seeded network tables), the bins the mask never touches,
// and the OM-LSA mode's gain range and spectral floor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

#include "dnn5_tables.h"
#include "ns_object.h"
#include "scenes.h"
#include "speex_fft.h"

namespace {

using Vec = std::vector<float>;
using qk::vc4test::SeededTables5;

struct NsObject {
  NsState* st = arrayProcessNS_create();
  ~NsObject() { arrayProcessNS_free(st); }
  Vec spec = Vec(322), out = Vec(160), gain = Vec(161);
  void run(const Vec& in, int mode) {
    arrayProcessNS_process(st, in.data(), spec.data(), out.data(), 1.0f, gain.data(), mode);
  }
};

Vec noise_block(std::mt19937& rng, float level) {
  std::normal_distribution<float> g(0.0f, level);
  Vec x(160);
  for (float& v : x) v = g(rng);
  return x;
}

// The analysis spectrum of the frame [prev, cur] with the object's window.
Vec analysis(const Vec& prev, const Vec& cur) {
  QorvakFftSetup* fft = Qorvak_spxfft_init(320);
  Vec frame(320), X(322);
  for (int n = 0; n < 320; ++n) {
    const float w = static_cast<float>(std::sin(M_PI * n / 320.0));
    frame[n] = w * (n < 160 ? prev[n] : cur[n - 160]);
  }
  Qorvak_spxfft_float(fft, frame.data(), X.data());
  Qorvak_spxfft_destroy(fft);
  return X;
}

TEST(NsObject, UnitMaskGivesTheInputOneCallLate) {
  const float shift = 100.0f;
  const SeededTables5 ones(1, &shift);
  NsObject ns;
  ASSERT_NE(ns.st, nullptr);
  ns.st->dnn.tables = &ones.t;
  std::mt19937 rng(1);
  Vec prev(160, 0.0f);
  for (int call = 0; call < 8; ++call) {
    const Vec in = noise_block(rng, 3000.0f);
    ns.run(in, 1);
    for (int n = 0; n < 160; ++n) ASSERT_NEAR(ns.out[n], prev[n], 0.05f) << call << " " << n;
    for (int k = 0; k < 160; ++k) ASSERT_EQ(ns.gain[k], 1.0f) << k;
    EXPECT_EQ(ns.gain[160], 0.0f);
    prev = in;
  }
}

TEST(NsObject, ZeroMaskHalvesTheSpectrumButNotBin160) {
  const float shift = -100.0f;
  const SeededTables5 zeros(2, &shift);
  NsObject ns;
  ns.st->dnn.tables = &zeros.t;
  std::mt19937 rng(2);
  Vec prev(160, 0.0f);
  for (int call = 0; call < 4; ++call) {
    const Vec in = noise_block(rng, 3000.0f);
    ns.run(in, 1);
    const Vec X = analysis(prev, in);
    for (int k = 0; k < 160; ++k) {
      ASSERT_NEAR(ns.spec[2 * k], 0.5f * X[2 * k], 1e-3f * (1.0f + std::fabs(X[2 * k]))) << k;
      ASSERT_NEAR(ns.spec[2 * k + 1], 0.5f * X[2 * k + 1], 1e-3f * (1.0f + std::fabs(X[2 * k + 1]))) << k;
      ASSERT_NEAR(ns.gain[k], 0.0f, 1e-6f) << k;
    }
    EXPECT_NEAR(ns.spec[320], X[320], 1e-3f * (1.0f + std::fabs(X[320])));
    EXPECT_EQ(ns.gain[160], 0.0f);
    prev = in;
  }
}

// OM-LSA: gains in 0..1 and every bin weighted by at least 0.1, over noise
// and a tone burst.
TEST(NsObject, OmlsaGainsStayInRangeAboveTheFloor) {
  NsObject ns;
  std::mt19937 rng(3);
  Vec prev(160, 0.0f);
  for (int call = 0; call < 200; ++call) {
    Vec in = noise_block(rng, call < 100 ? 300.0f : 30.0f);
    if (call > 120 && call < 160)
      for (int n = 0; n < 160; ++n) in[n] += 8000.0f * std::sin(0.3f * float(160 * call + n));
    ns.run(in, 0);
    const Vec X = analysis(prev, in);
    for (int k = 0; k < 161; ++k) {
      ASSERT_GE(ns.gain[k], 0.0f) << call << " " << k;
      ASSERT_LE(ns.gain[k], 1.0f) << call << " " << k;
      const float px = std::hypot(X[2 * k], X[2 * k + 1]), py = std::hypot(ns.spec[2 * k], ns.spec[2 * k + 1]);
      ASSERT_GE(py, 0.1f * px * (1.0f - 1e-3f) - 1e-3f) << call << " " << k;
      ASSERT_LE(py, px * (1.0f + 1e-3f) + 1e-3f) << call << " " << k;
    }
    for (float v : ns.out) ASSERT_TRUE(std::isfinite(v));
    prev = in;
  }
}

// The shipped network is trained (tools/train) on this object's own
// presentation: spoken words keep nearly all their energy, while steady
// noise alone comes down to the object's gain floor of 0.5 (-6 dB) once
// the network has heard it for a second. Untrained tables kept both
// (noise at about 0 dB).
TEST(NsObject, ShippedNetworkKeepsSpeechAndLowersNoiseAlone) {
  ASSERT_TRUE(qktest::speech_tools_available()) << "espeak-ng and sox are needed (scripts/setup.sh)";
  // About -26 dBFS on the object's 16-bit scale.
  const Vec speech =
      qktest::at_rms(qktest::spoken("en-us", "The quick brown fox jumps over the lazy dog near the river bank.", 16000),
                     1600.0);
  ASSERT_GT(speech.size(), 16000u);

  auto energy_db = [](const std::function<Vec(size_t)>& block, size_t calls, size_t from) {
    NsObject ns;
    double in = 0.0, out = 0.0;
    Vec prev(160, 0.0f);
    for (size_t c = 0; c < calls; ++c) {
      const Vec b = block(c);
      ns.run(b, 1);
      if (c > from) {  // the output is one call late
        for (int n = 0; n < 160; ++n) {
          in += double(prev[size_t(n)]) * prev[size_t(n)];
          out += double(ns.out[size_t(n)]) * ns.out[size_t(n)];
        }
      }
      prev = b;
    }
    return 10.0 * std::log10(out / in);
  };
  const double speech_db = energy_db(
      [&](size_t c) { return Vec(speech.begin() + long(160 * c), speech.begin() + long(160 * (c + 1))); },
      speech.size() / 160, 0);
  std::mt19937 rng(5);
  const double noise_db = energy_db([&](size_t) { return noise_block(rng, 300.0f); }, 300, 100);
  std::printf("speech energy kept %.2f dB, noise energy kept %.2f dB\n", speech_db, noise_db);
  EXPECT_GT(speech_db, -3.0);
  EXPECT_LT(noise_db, -4.5);
}

}  // namespace
