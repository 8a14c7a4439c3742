/*
 * Checks the two-microphone beamformer by driving it frame by frame and comparing its internal
 * matrices with values worked out independently in double precision. The tests read the microphone
 * spectra X, the step sizes mu, the speech covariance R and the noise inverse P directly from the
 * state, so they depend on its memory layout. Random input comes from fixed seeds, which makes
 * each run repeatable.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "blocks.h"
#include "engine_log.h"

namespace {

using namespace qk::vc2;
using cd = std::complex<double>;

struct BeamDeleter {
  void operator()(BeamState* s) const { arrayProcessBeamfrom_free(s); }
};
using BeamPtr = std::unique_ptr<BeamState, BeamDeleter>;

// Two planar channels, the second being 0.6 of the first plus 0.4 of fresh noise. The microphones
// are thus correlated but not identical, which gives the covariance real off-diagonal terms.
std::vector<float> mics(std::mt19937& rng) {
  std::uniform_real_distribution<float> d(-3000.0f, 3000.0f);
  std::vector<float> v(2 * kFrame);
  for (int n = 0; n < kFrame; ++n) {
    v[n] = d(rng);
    v[kFrame + n] = 0.6f * v[n] + 0.4f * d(rng);
  }
  return v;
}

// Element (i, j) of a 2x2 complex matrix stored by rows as real and imaginary pairs; (1, 0) is
// read from m[4] and m[5].
cd at(const float* m, int i, int j) { return {m[2 * (2 * i + j)], m[2 * (2 * i + j) + 1]}; }

TEST(Beamformer, ZeroFrameGivesZerosAndTheLargestStep) {
  BeamPtr st(arrayProcessBeamfrom_create());
  // The output starts at 1 so that the zeros checked below must have been written by the call.
  std::vector<float> presence(kBins, 0.5f), zeros(2 * kFrame, 0.0f), spec(2 * kBins), out(kFrame, 1.0f);
  EXPECT_EQ(arrayProcessBeamfrom_process(st.get(), presence.data(), 0.0f, zeros.data(), spec.data(), out.data()), 1);
  for (float v : out) EXPECT_EQ(v, 0.0f);
  for (float m : st->mu) EXPECT_FLOAT_EQ(m, 0.99f);
}

// Presence 1: the noise inverse is only divided by lambda, the speech
// covariance grows by x x^H. Presence 0: the speech covariance grows by
// 0.001 x x^H and the noise inverse follows the covariance recursion.
TEST(Beamformer, PresenceExtremes) {
  std::mt19937 rng(9);
  BeamPtr st(arrayProcessBeamfrom_create());
  std::vector<float> ones(kBins, 1.0f), spec(2 * kBins), out(kFrame);
  const int k = 40;
  // The expected speech covariance starts from 1 on the diagonal.
  cd R00 = 1.0;
  for (int f = 0; f < 3; ++f) {
    const std::vector<float> m = mics(rng);
    arrayProcessBeamfrom_process(st.get(), ones.data(), 0.0f, m.data(), spec.data(), out.data());
    R00 += std::norm(cd(st->X[0][2 * k], st->X[0][2 * k + 1]));
  }
  // Three divisions by 0.95 take the starting value 1 to about 1.1664.
  EXPECT_NEAR(st->P[k][0], 1.0 / (0.95 * 0.95 * 0.95), 1e-4);
  EXPECT_NEAR(st->P[k][2], 0.0, 1e-6);
  EXPECT_NEAR(st->R[k][0], R00.real(), 1e-4 * R00.real());
}

// After several frames the rank-one updates still hold the inverse of the
// accumulated noise covariance N = lambda N + mu w x x^H / a.
TEST(Beamformer, NoiseInverseTracksTheCovariance) {
  std::mt19937 rng(4);
  BeamPtr st(arrayProcessBeamfrom_create());
  std::vector<float> presence(kBins), spec(2 * kBins), out(kFrame);
  // Presence varies by bin so that the noise weight differs too: bins 3, 40 and 120 get about
  // 0.314, 0.457 and 0.171.
  for (int i = 0; i < kBins; ++i) presence[i] = 0.1f + 0.5f * static_cast<float>(i % 7) / 7.0f;
  const int bins[] = {3, 40, 120};
  cd N[3][2][2] = {};
  for (auto& n : N) n[0][0] = n[1][1] = 1.0;
  for (int f = 0; f < 12; ++f) {
    float mu[3];
    // Copied before the call, because the reference recursion needs the step in force when the
    // frame is processed, not the one left behind afterwards.
    for (int b = 0; b < 3; ++b) mu[b] = st->mu[bins[b]];
    const std::vector<float> m = mics(rng);
    arrayProcessBeamfrom_process(st.get(), presence.data(), 0.0f, m.data(), spec.data(), out.data());
    for (int b = 0; b < 3; ++b) {
      const int k = bins[b];
      const cd x[2] = {{st->X[0][2 * k], st->X[0][2 * k + 1]}, {st->X[1][2 * k], st->X[1][2 * k + 1]}};
      // The update is normalised by the mean power of the two microphones in this bin.
      const double a = 0.5 * (std::norm(x[0]) + std::norm(x[1]));
      const double w = 1.0 - presence[k];
      for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) N[b][i][j] = 0.95 * N[b][i][j] + mu[b] * w * x[i] * std::conj(x[j]) / a;
    }
  }
  for (int b = 0; b < 3; ++b) {
    // Closed-form inverse of the 2x2 reference: swap the diagonal, negate the rest and divide by
    // the determinant.
    const cd det = N[b][0][0] * N[b][1][1] - N[b][0][1] * N[b][1][0];
    const cd inv[2][2] = {{N[b][1][1] / det, -N[b][0][1] / det}, {-N[b][1][0] / det, N[b][0][0] / det}};
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j) {
        // The tolerance is 0.2 % of the first diagonal element, so it scales with the matrix and
        // leaves room for single-precision error built up over 12 frames.
        EXPECT_NEAR(std::abs(at(st->P[bins[b]], i, j) - inv[i][j]), 0.0, 2e-3 * std::abs(inv[0][0]))
            << "bin " << bins[b] << " " << i << j;
      }
  }
}

}  // namespace
