// The separation, beamformer, suppressor and gain blocks of the keyword
// engine, and the framing exports of the library.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "blocks.h"
#include "hop_window.h"
#include "qorvak_wakecore_dnn.h"
#include "scenes.h"
#include "test_root.h"
#include "wake_fixture.h"
#include "wake_scene.h"

namespace qk::waketest {
namespace {

using qk::wake::kBins;
using qk::wake::kBssBins;
using qk::wake::kBssBlock;
using qk::wake::kFrame;
using cf = std::complex<double>;

// Each test drives one processing block with seeded synthetic signals and checks its output and
// its internal state against a value worked out separately: a closed form, a recursion in double
// precision, or a second instance that leaves the signal alone. Blocks keep history between calls,
// so frames must be fed in order and a twin must see the same frames as the block it is compared
// with. Spectra are interleaved real and imaginary parts. Smart pointers tie each create function
// to its free function, and the engine log is drained before a step whose messages are counted.
// The last test loads the built library and calls its framing functions through looked-up symbols.
template <class T, void (*F)(T*)>
struct Deleter {
  // unique_ptr skips its deleter for a null pointer, so a failed create never reaches the free
  // function.
  void operator()(T* p) const { F(p); }
};
using BssPtr = std::unique_ptr<BssState, Deleter<BssState, arrayProcessBSS_free>>;
using BeamPtr = std::unique_ptr<BeamState, Deleter<BeamState, arrayProcessBeamfrom_free>>;
using CnsPtr = std::unique_ptr<CnsState, Deleter<CnsState, arrayProcessCNS_free>>;
using AgcPtr = std::unique_ptr<AgcState, Deleter<AgcState, qk::wake::meetingSpeakAGC_free>>;

// Two mixtures of two independent sources, 16-bit scale.
std::vector<float> mixed_block(std::mt19937& rng) {
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  // Planar layout: the first mixture fills the first kBssBlock samples and the second one follows.
  std::vector<float> in(2 * kBssBlock);
  for (int i = 0; i < kBssBlock; ++i) {
    // The product of two uniform draws bunches near zero with rare peaks, so the two sources
    // differ in distribution as well as in level.
    const float s0 = 3000.0f * u(rng) * u(rng), s1 = 2000.0f * u(rng);
    // The mixing matrix is {1, 0.5; 0.3, 1}. With peaks of 3000 and 2000 the mixtures stay within
    // 4000 and 2900, inside the 16-bit range.
    in[i] = s0 + 0.5f * s1;
    in[kBssBlock + i] = 0.3f * s0 + s1;
  }
  return in;
}

// Reads a 2x2 complex matrix stored row by row as real and imaginary pairs: at(m, 1, 0) takes m[4]
// and m[5].
cf at(const float* m, int r, int c) { return {m[4 * r + 2 * c], m[4 * r + 2 * c + 1]}; }

// spec has room for two channels of kBssBins complex values, hence the second factor of 2; out
// holds two planar blocks.
struct BssBuffers {
  std::vector<float> spec = std::vector<float>(2 * kBssBins * 2);
  std::vector<float> out = std::vector<float>(2 * kBssBlock);
};

// True when each bin is back at its set-up values. memcmp compares bits, so even a negative zero
// in place of 0 would fail.
bool identity_and_initial(const BssState* st) {
  for (int k = 0; k < kBssBins; ++k) {
    const float* w = st->W[k];
    // Positions 0 and 6 are the real parts of the two diagonal entries; all the others are zero.
    const float id[8] = {1, 0, 0, 0, 0, 0, 1, 0};
    const float v[8] = {0.001f, 0, 0, 0, 0, 0, 0.001f, 0};
    if (std::memcmp(w, id, sizeof id) != 0) return false;
    if (std::memcmp(st->V[0][k], v, sizeof v) != 0 || std::memcmp(st->V[1][k], v, sizeof v) != 0) return false;
  }
  return true;
}

using WakeBlockTest = WakeEngineTest;

// The first call has to work from a fixed spectrum instead of the input, which makes its result
// predictable to the last step.
TEST_F(WakeBlockTest, SeparationStartsFromTheConstantSpectrum) {
  BssPtr st(arrayProcessBSS_create());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->alpha, 0.999f);
  EXPECT_EQ(st->gamma, 0.2f);
  std::mt19937 rng(3);
  std::vector<float> in = mixed_block(rng);
  const std::vector<float> copy = in;
  BssBuffers b;
  EXPECT_EQ(arrayProcessBSS_process(st.get(), in.data(), b.spec.data(), b.out.data()), 0);
  for (float v : b.spec) ASSERT_EQ(v, 0.1f);  // the identity applied to 0.1 + 0.1i
  EXPECT_EQ(in, copy);  // the input is not scaled
  // Output: the first half of the windowed inverse of that constant, on the
  // input's scale.
  QorvakFftSetup* fft = Qorvak_spxfft_init(640);
  // Both parts of 0.1 + 0.1i are equal, so a single fill value covers the interleaved pairs.
  std::vector<float> spec(2 * kBssBins, 0.1f), frame(640);
  Qorvak_spxIfft_float(fft, spec.data(), frame.data());
  Qorvak_spxfft_destroy(fft);
  const float* win = qk::eng::sqrt_hann(640);
  // No earlier block has left a tail to add, so the window times the inverse is already the
  // complete output.
  for (int s = 0; s < 2; ++s)
    for (int n = 0; n < kBssBlock; ++n) ASSERT_NEAR(b.out[s * kBssBlock + n], frame[n] * win[n], 1e-6) << n;
}

// Each row of the new demixing is a left null vector of V1 - lambda V0 for
// one root lambda of det(V1 - lambda V0) = 0 (diagonals loaded by 1e-6).
TEST_F(WakeBlockTest, DemixingRowsSolveTheEigenproblem) {
  BssPtr st(arrayProcessBSS_create());
  std::mt19937 rng(5);
  BssBuffers b;
  for (int blk = 0; blk < 40; ++blk) {
    std::vector<float> in = mixed_block(rng);
    arrayProcessBSS_process(st.get(), in.data(), b.spec.data(), b.out.data());
  }
  // The first block's equal constant spectra give equal covariances, a
  // singular problem: that block resets, no later one does.
  const std::string log = take_log();
  // The two counts work together: one line in total, and that line names block 1, so blocks 2 to
  // 40 did not reset.
  EXPECT_EQ(count(log, "diver frm"), 1);
  EXPECT_EQ(count(log, "diver frm = 1 \n"), 1);
  int checked = 0;
  // Starting at 5 in steps of 17 samples bins across the spectrum without checking each one.
  for (int k = 5; k < kBssBins; k += 17) {
    cf v0[2][2], v1[2][2];
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 2; ++c) {
        // The loading has to match the one used when the rows were solved, or the matrices checked
        // here would belong to a slightly different problem.
        v0[r][c] = at(st->V[0][k], r, c) + (r == c ? 1e-6 : 0.0);
        v1[r][c] = at(st->V[1][k], r, c) + (r == c ? 1e-6 : 0.0);
      }
    for (int row = 0; row < 2; ++row) {
      // A correct row w satisfies w V1 = lambda w V0, so the ratio of either column gives lambda.
      const cf w[2] = {at(st->W[k], row, 0), at(st->W[k], row, 1)};
      const cf a0 = w[0] * v1[0][0] + w[1] * v1[1][0], a1 = w[0] * v1[0][1] + w[1] * v1[1][1];
      const cf b0 = w[0] * v0[0][0] + w[1] * v0[1][0], b1 = w[0] * v0[0][1] + w[1] * v0[1][1];
      // The column with the larger denominator is used, because a ratio over a value near zero
      // would be mostly rounding error.
      const cf lambda = std::abs(b0) > std::abs(b1) ? a0 / b0 : a1 / b1;
      // Both covariances are Hermitian and V0 is positive definite after loading, so a true root
      // is real; an imaginary part beyond rounding shows a wrong row.
      EXPECT_LT(std::abs(lambda.imag()), 1e-3 * std::abs(lambda));
      cf m[2][2];
      for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c) m[r][c] = v1[r][c] - lambda * v0[r][c];
      // The size of the products that make up the determinant. It makes the tolerance relative,
      // since a determinant near zero means little without knowing how large its terms were.
      const double scale = std::abs(v1[0][0]) * std::abs(v1[1][1]) + std::norm(lambda) * std::abs(v0[0][0]) *
                                                                           std::abs(v0[1][1]);
      EXPECT_LT(std::abs(m[0][0] * m[1][1] - m[0][1] * m[1][0]), 1e-3 * scale) << k << " " << row;
      ++checked;
    }
  }
  // Two rows are checked per bin, so more than 20 requires at least 11 bins and the loop cannot
  // pass by doing almost nothing.
  EXPECT_GT(checked, 20);
}

// NaN or infinite input, or covariances that never move (alpha 1: V0 = V1,
// a singular problem), give a non-finite demixing: the line, then the
// set-up matrices and cleared synthesis; alpha and gamma stay.
TEST_F(WakeBlockTest, NonFiniteDemixingResetsTheSeparation) {
  // A bad value of 0 means that no sample is replaced; that case fails through its alpha alone.
  struct Case {
    const char* name;
    float bad;
    float alpha;
  };
  const Case cases[] = {{"nan", std::numeric_limits<float>::quiet_NaN(), 0.999f},
                        {"inf", std::numeric_limits<float>::infinity(), 0.999f},
                        {"singular", 0.0f, 1.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BssPtr st(arrayProcessBSS_create());
    st->alpha = c.alpha;
    // Different from the set-up value 0.2, so a reset that also restored gamma would be noticed.
    st->gamma = 0.5f;
    std::mt19937 rng(9);
    BssBuffers b;
    // Three blocks of ordinary input come first, so the block under test is number 4, the number
    // expected in the log line.
    for (int blk = 0; blk < 3; ++blk) {
      std::vector<float> in = mixed_block(rng);
      arrayProcessBSS_process(st.get(), in.data(), b.spec.data(), b.out.data());
    }
    // Drops the lines of the first three blocks. In the singular case these blocks reset as well,
    // and the count below is meant for the fourth.
    take_log();
    std::vector<float> in = mixed_block(rng);
    if (c.bad != 0.0f) in[100] = c.bad;
    arrayProcessBSS_process(st.get(), in.data(), b.spec.data(), b.out.data());
    EXPECT_EQ(count(take_log(), "diver frm = 4 \n"), 1);
    EXPECT_TRUE(identity_and_initial(st.get()));
    EXPECT_EQ(st->alpha, c.alpha);
    EXPECT_EQ(st->gamma, 0.5f);
    EXPECT_EQ(st->diverged, 0);  // this engine keeps no flag
  }
}

TEST_F(WakeBlockTest, ConfigClampsTheSeparationSettings) {
  struct Case {
    float alpha_in, alpha, gamma_in, gamma;
  };
  // A low alpha is not raised to the nearest limit: 0.98 becomes 0.999, while 0.99 is kept. Above
  // 1 it becomes 1. gamma is cut to the range 0 to 1.
  const Case cases[] = {{0.98f, 0.999f, 0.2f, 0.2f}, {1.5f, 1.0f, 1.5f, 1.0f}, {0.99f, 0.99f, -1.0f, 0.0f},
                        {0.995f, 0.995f, 0.6f, 0.6f}};
  for (const Case& c : cases) {
    EnginePtr e(qorvak_aiot_init());
    e->bf_alpha = c.alpha_in;
    e->bf_gamma = c.gamma_in;
    // The fields of the handle reach the separation block through this call, so the checks read
    // the block's own state.
    qorvak_aiot_config(e.get());
    EXPECT_EQ(e->state->bss->alpha, c.alpha) << c.alpha_in;
    EXPECT_EQ(e->state->bss->gamma, c.gamma) << c.gamma_in;
  }
}

// ---- Beamformer ------------------------------------------------------------

std::vector<float> noise(unsigned seed, size_t n, float amp) {
  // The generator is local, so the same seed gives the same samples on each call. Values spread
  // evenly over -amp to amp, which makes the RMS level amp divided by the square root of 3.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-amp, amp);
  std::vector<float> v(n);
  for (float& x : v) x = u(rng);
  return v;
}

TEST_F(WakeBlockTest, BeamformerCovariancesFollowTheMask) {
  struct Case {
    const char* name;
    float mask;
    float q;  // the speech covariance's weight
  };
  // A mask of 0.5 gets the same small weight as 0: speech is counted at its full mask value only
  // when the mask exceeds 0.8, the threshold that the recursion test below also uses.
  for (const Case c : {Case{"noise", 0.0f, 0.001f}, Case{"speech", 1.0f, 1.0f}, Case{"unsure", 0.5f, 0.001f}}) {
    SCOPED_TRACE(c.name);
    BeamPtr st(arrayProcessBeamfrom_create());
    ASSERT_TRUE(st);
    EXPECT_EQ(st->factor, 0.995f);
    const std::vector<float> mask(kBins, c.mask);
    std::vector<float> spec(2 * kBins), out(kFrame);
    const std::vector<float> in = noise(11, 2 * kFrame, 1000.0f);
    EXPECT_EQ(arrayProcessBeamfrom_process(st.get(), mask.data(), 0.0f, in.data(), spec.data(), out.data()), 1);
    EXPECT_EQ(st->frame_count, 1u);
    for (int k = 0; k < kBins; k += 20) {
      const cf x0(st->X[0][2 * k], st->X[0][2 * k + 1]), x1(st->X[1][2 * k], st->X[1][2 * k + 1]);
      // R starts as the identity, so after one frame the first diagonal entry is 1 plus the
      // weighted power of x0. The tolerance grows with that value because the power can be large.
      EXPECT_NEAR(st->R[k][0], 1.0 + c.q * std::norm(x0), 1e-4 * (1.0 + c.q * std::norm(x0)));
      // The off-diagonal entry is x0 times the conjugate of x1; swapping the conjugate would flip
      // the sign of the imaginary part.
      const cf r01 = at(st->R[k], 0, 1), want = static_cast<double>(c.q) * x0 * std::conj(x1);
      EXPECT_NEAR(std::abs(r01 - want), 0.0, 1e-4 * (1.0 + std::abs(want)));
      // The noise weight is 1 minus the mask, here 0, so the rank-one term vanishes and P becomes
      // the identity over 0.995, about 1.005 on the diagonal.
      if (c.mask == 1.0f) {
        // No noise weight: the inverse is only divided by the factor.
        EXPECT_FLOAT_EQ(st->P[k][0], 1.0f / 0.995f);
        EXPECT_EQ(st->P[k][2], 0.0f);
      }
    }
    for (float v : out) ASSERT_TRUE(std::isfinite(v));
  }
}

// The recursion of every bin against a complex double reference fed with
// the block's own spectra, over frames with changing masks. Small samples
// keep the float recursion well conditioned, so both agree closely.
TEST_F(WakeBlockTest, BeamformerFollowsItsRecursion) {
  BeamPtr st(arrayProcessBeamfrom_create());
  using M2 = std::array<std::array<cf, 2>, 2>;
  std::vector<M2> P(kBins), R(kBins);
  // P, the inverse noise covariance, and R, the speech covariance, both start from the identity,
  // as in the block.
  for (int k = 0; k < kBins; ++k) P[k] = R[k] = M2{{{cf(1), cf(0)}, {cf(0), cf(1)}}};
  std::mt19937 rng(13);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<float> mask(kBins), spec(2 * kBins), out(kFrame);
  double worst = 0.0;
  for (int f = 0; f < 30; ++f) {
    // Fresh random masks in 0 to 1 fall on both sides of the 0.8 threshold, so both weightings of
    // the speech covariance are used.
    for (float& m : mask) m = u(rng);
    const std::vector<float> in = noise(100 + f, 2 * kFrame, 0.05f);
    arrayProcessBeamfrom_process(st.get(), mask.data(), 0.0f, in.data(), spec.data(), out.data());
    for (int k = 0; k < kBins; ++k) {
      const cf x[2] = {{st->X[0][2 * k], st->X[0][2 * k + 1]}, {st->X[1][2 * k], st->X[1][2 * k + 1]}};
      const double m = mask[k], nw = 1.0 - m;
      M2& p = P[k];
      cf uu[2], v[2];
      // uu is the weighted column P x and v the row x^H P. Both are taken from the old P before it
      // changes.
      for (int i = 0; i < 2; ++i) uu[i] = nw * (p[i][0] * x[0] + p[i][1] * x[1]);
      for (int j = 0; j < 2; ++j) v[j] = std::conj(x[0]) * p[0][j] + std::conj(x[1]) * p[1][j];
      // The denominator of the rank-one update of an inverse: the weighted form x^H P x plus the
      // forgetting factor, with a tiny term against division by zero.
      const double den = nw * (v[0] * x[0] + v[1] * x[1]).real() + 0.995 + 1e-16;
      // Updating p in place is correct because each entry uses only its own old value plus uu, v
      // and den, which are already fixed.
      for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) p[i][j] = (p[i][j] - uu[i] / den * v[j]) / 0.995;
      const double q = m > 0.8 ? m : 0.001;
      for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) R[k][i][j] += q * x[i] * std::conj(x[j]);
      // t is P times R. Its first column divided by the trace gives the beamformer weights for
      // microphone 0 as the reference.
      M2 t{};
      for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) t[i][j] = p[i][0] * R[k][0][j] + p[i][1] * R[k][1][j];
      const cf tr = t[0][0] + t[1][1];
      // The weights are conjugated before they meet the spectra, since the output is w^H x.
      const cf y = std::conj(t[0][0] / tr) * x[0] + std::conj(t[1][0] / tr) * x[1];
      const cf got(spec[2 * k], spec[2 * k + 1]);
      // The error is measured against the input's magnitude in the bin; the added 1e-3 keeps a
      // nearly silent bin from inflating the ratio.
      worst = std::max(worst, std::abs(got - y) / (std::abs(x[0]) + std::abs(x[1]) + 1e-3));
    }
  }
  EXPECT_LT(worst, 1e-3);
}

// ---- Suppressor -------------------------------------------------------------

struct CnsRun {
  std::vector<float> masked = std::vector<float>(2 * kBins), floored = std::vector<float>(2 * kBins);
  std::vector<float> out = std::vector<float>(kFrame), mask = std::vector<float>(kBins);
  // Starts at -1, which neither tested path returns: 0 is a processed frame and 1 a passed one.
  int result = -1;
};

// Each call gets fresh buffers, so nothing from an earlier frame can hide an output that was not
// written. The history lives in st alone.
CnsRun cns_frame(CnsState* st, const float* in, int run = 1) {
  CnsRun r;
  r.result = arrayProcessCNS_process(st, in, r.masked.data(), r.out.data(), r.floored.data(), 1.0f, r.mask.data(), run);
  return r;
}

// Switched off, or not asked to run: the input passes with a mask of
// ones and both spectra unprocessed.
TEST_F(WakeBlockTest, SuppressorPassesThroughWhenOffOrNotRun) {
  struct Case {
    const char* name;
    uint8_t enabled;
    int run;
  };
  for (const Case c : {Case{"ns_en 0", 0, 1}, Case{"run 0", 1, 0}}) {
    SCOPED_TRACE(c.name);
    // ref processes the same frames in full, so its analysis history matches and its spectra can
    // be compared bit for bit.
    CnsPtr st(arrayProcessCNS_create()), ref(arrayProcessCNS_create());
    ASSERT_TRUE(st && ref);
    st->ns_enabled = c.enabled;
    ref->mask_min = 1.0f;
    const std::vector<float> sig = noise(21, 5 * kFrame, 2000.0f);
    for (int f = 0; f < 5; ++f) {
      const float* in = sig.data() + f * kFrame;
      const CnsRun r = cns_frame(st.get(), in, c.run);
      const CnsRun full = cns_frame(ref.get(), in);
      EXPECT_EQ(r.result, 1);
      EXPECT_EQ(full.result, 0);
      // The passed signal is the current frame itself, without the one-hop delay of the processed
      // path.
      EXPECT_EQ(r.out, std::vector<float>(in, in + kFrame));
      for (float m : r.mask) ASSERT_EQ(m, 1.0f);
      EXPECT_EQ(r.masked, r.floored);
      // mask_min 1 floors every mask value to 1: the raw spectrum.
      EXPECT_EQ(r.floored, full.floored);
    }
    // The synthesis tail stays at zero, so passed frames leave nothing behind for a later
    // processed one to add.
    for (float v : st->overlap) ASSERT_EQ(v, 0.0f);
  }
}

TEST_F(WakeBlockTest, SuppressorAppliesTheMaskAndTheFloor) {
  CnsPtr st(arrayProcessCNS_create()), off(arrayProcessCNS_create());
  // The switched-off twin supplies the unmasked spectrum of the same frame.
  off->ns_enabled = 0;
  st->mask_min = 0.7f;
  const std::vector<float> sig = noise(22, 20 * kFrame, 2000.0f);
  std::vector<float> out(20 * kFrame);
  for (int f = 0; f < 20; ++f) {
    const float* in = sig.data() + f * kFrame;
    const CnsRun r = cns_frame(st.get(), in);
    const CnsRun raw = cns_frame(off.get(), in);
    ASSERT_EQ(r.result, 0);
    std::memcpy(out.data() + f * kFrame, r.out.data(), kFrame * sizeof(float));
    // The network gives no value for the highest bin. Its mask is reported as 0 although its
    // spectrum is passed on, so the loop below stops one bin short.
    EXPECT_EQ(r.mask[160], 0.0f);
    for (int b = 0; b < kBins - 1; ++b) {
      const float m = st->dnn.cnn_mask[b];
      ASSERT_EQ(r.mask[b], m);
      // The real part is checked here and the imaginary part on the next line. For m = 0.4 the
      // masked spectrum is 0.4 times the raw one and the floored spectrum 0.7 times.
      ASSERT_FLOAT_EQ(r.masked[2 * b], raw.masked[2 * b] * m);
      ASSERT_FLOAT_EQ(r.floored[2 * b + 1], raw.masked[2 * b + 1] * std::max(m, 0.7f));
    }
    EXPECT_EQ(r.masked[320], raw.masked[320]);  // bin 160 passes unchanged
  }
}

// The trained suppressor on a talker and on steady noise at the same
// level: the talker comes out one hop late with little changed, the noise
// at least 15 dB lower once the network has heard it for a second.
TEST_F(WakeBlockTest, TrainedSuppressorKeepsATalkerAndLowersNoise) {
  if (!qktest::speech_tools_available()) GTEST_SKIP() << "espeak-ng needed";
  // The RMS target is 0.05 of full scale, 1638.4 in 16-bit units. The noise further down uses an
  // amplitude 1.732 times as large, because uniform noise has an RMS of its amplitude over the
  // square root of 3.
  const std::vector<float> talker = scaled_to(
      qktest::spoken("en-gb-x-rp", "Peter Piper picked a peck of pickled peppers.", kRate), 0.05 * 32768.0);
  // The measurement skips the first 100 hops, so at least another 100 have to remain.
  ASSERT_GT(talker.size(), size_t(200 * kFrame));
  struct Case {
    const char* name;
    std::vector<float> in;
    bool speech;
  } cases[] = {{"talker", talker, true}, {"white noise", noise(23, talker.size(), 0.05f * 32768.0f * 1.732f), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CnsPtr st(arrayProcessCNS_create());
    // Whole hops only; a shorter remainder at the end is neither processed nor measured.
    const int frames = static_cast<int>(c.in.size()) / kFrame;
    std::vector<float> out(c.in.size());
    for (int f = 0; f < frames; ++f)
      std::memcpy(out.data() + f * kFrame, cns_frame(st.get(), c.in.data() + f * kFrame).out.data(),
                  kFrame * sizeof(float));
    double err = 0.0, kept = 0.0, ref = 0.0;
    for (size_t n = 100 * kFrame; n < size_t(frames) * kFrame; ++n) {
      // The reference is taken one hop earlier to line up with the delayed output.
      const double x = c.in[n - kFrame];
      err += (out[n] - x) * (out[n] - x);
      kept += double(out[n]) * out[n];
      ref += x * x;
    }
    if (c.speech) {
      // Against speech the difference signal counts: below -15 dB it carries about 3 % of the
      // talker's energy, so lowering or distorting the voice would fail.
      EXPECT_LT(10.0 * std::log10(err / ref), -15.0);
    } else {
      // For noise the remaining output power counts, since here the signal is meant to go away.
      EXPECT_LT(10.0 * std::log10(kept / ref), -15.0);
    }
  }
}

// ---- Gain control -----------------------------------------------------------

// Spectra of a signal through the engine's 320-point analysis.
struct Analyser {
  Analyser() : fft(Qorvak_spxfft_init(320)) {}
  ~Analyser() { Qorvak_spxfft_destroy(fft); }
  // hist carries the previous hop into the next frame, so one Analyser serves one signal and its
  // hops must come in order.
  std::vector<float> next(const float* in) {
    std::vector<float> spec(2 * kBins);
    qk::eng::analyse_hop(fft, hist, in, kFrame, frame, spec.data());
    return spec;
  }
  QorvakFftSetup* fft;
  float hist[kFrame] = {};
  float frame[2 * kFrame];
};

// Quiet speech (mask 1) for 3 s lets the gain climb; then a frame 40 dB
// louder, then quiet again.
TEST_F(WakeBlockTest, GainMovesWithinItsSteps) {
  AgcPtr st(qk::wake::meetingSpeakAGC_create());
  ASSERT_TRUE(st);
  // Below the set-up limit of 8, so the upper bound checked in the loop shows that this field is
  // used.
  st->agc.max_gain = 5.0f;
  Analyser an;
  const std::vector<float> mask(kBins, 1.0f), psd(kBins, 0.0f);
  std::vector<float> spec_out(2 * kBins), out(kFrame);
  const int frames = 400, loud = 300;
  const std::vector<float> sig = noise(31, frames * kFrame, 30.0f);
  float prev_gain = 1.0f, peak = 1.0f;
  bool dropped = false;
  for (int f = 0; f < frames; ++f) {
    std::vector<float> in(sig.begin() + f * kFrame, sig.begin() + (f + 1) * kFrame);
    // A factor of 100 is 40 dB, which lifts the peak from 30 to 3000 for three frames.
    if (f >= loud && f < loud + 3)
      for (float& v : in) v *= 100.0f;
    const std::vector<float> spec = an.next(in.data());
    EXPECT_EQ(qk::wake::meetingSpeakAGC_process(st.get(), spec.data(), mask.data(), psd.data(), spec_out.data(),
                                                out.data()),
              1);
    const float g = st->agc.gain;
    ASSERT_GE(g, 1.0f);
    ASSERT_LE(g, 5.0f);
    // The gain has to stay at exactly 1 for the first 20 frames before it may climb.
    if (f < 20) { ASSERT_EQ(g, 1.0f) << f; }
    // A rise is limited to 1 % per frame; the factor 1.000001 only absorbs rounding.
    ASSERT_LE(g, prev_gain * 1.01f * 1.000001f) << f;
    if (f == loud) {
      // An ordinary fall is at most 0.8 % per frame. The jump must fall clearly further in this
      // single frame, and the frames after it are held to the small step again.
      dropped = g < prev_gain * 0.992f * 0.999f;  // straight to the target on the jump
    } else {
      ASSERT_GE(g, prev_gain * 0.992f * 0.999999f) << f;
    }
    // The gain read after the call is the one already applied to this frame, not one saved for the
    // next.
    for (int i = 0; i < 2 * kBins; ++i) ASSERT_FLOAT_EQ(spec_out[i], spec[i] * g);
    peak = std::max(peak, g);
    prev_gain = g;
  }
  // At 1 % per frame, doubling takes at least 70 rising frames, so this shows a sustained climb.
  EXPECT_GT(peak, 2.0f);
  EXPECT_TRUE(dropped);
}

// Switched off, the block only resynthesises: the input one hop late.
TEST_F(WakeBlockTest, GainOffOnlyResynthesises) {
  AgcPtr st(qk::wake::meetingSpeakAGC_create());
  st->agc_enabled = 0;
  Analyser an;
  const std::vector<float> mask(kBins, 1.0f), psd(kBins, 0.0f);
  std::vector<float> spec_out(2 * kBins), out(20 * kFrame);
  const std::vector<float> sig = noise(32, 20 * kFrame, 30.0f);
  for (int f = 0; f < 20; ++f) {
    const std::vector<float> spec = an.next(sig.data() + f * kFrame);
    qk::wake::meetingSpeakAGC_process(st.get(), spec.data(), mask.data(), psd.data(), spec_out.data(),
                                      out.data() + f * kFrame);
    // Exact equality is expected because the spectrum is passed on without any multiplication.
    EXPECT_EQ(spec_out, spec);
  }
  EXPECT_EQ(st->agc.gain, 1.0f);
  // The first hop is skipped: its output comes before any complete overlap. The tolerance covers
  // the rounding of the transform in both directions.
  for (int n = kFrame; n < 20 * kFrame; ++n) ASSERT_NEAR(out[n], sig[n - kFrame], 1e-3) << n;
  // The engine's reset brings back the set-up values.
  st->agc.max_gain = 3.0f;
  // Both fields were moved away from their set-up values first, so the checks below cannot pass
  // without a real reset.
  qk::wake::meetingSpeakAGC_init(st.get());
  EXPECT_EQ(st->agc_enabled, 1);
  EXPECT_EQ(st->agc.max_gain, 8.0f);
}

// ---- Framing exports --------------------------------------------------------

TEST(WakeLibraryExports, FramingRoundTripThroughTheLibrary) {
  qktest::ScopedRoot root;
  // RTLD_NOW makes an unresolved symbol fail here instead of at the first call, and RTLD_LOCAL
  // keeps the library's names apart from those of the test program.
  void* lib = dlopen((qktest::bin_dir() + "/qorvak_wakecore.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  // These names are checked for presence only; the functions used below are looked up one by one.
  for (const char* name : {"dnn_ns_reset", "dnn_ns_run", "dnn_ns_set_param", "feature_set_sample_rate",
                           "feature_apply_win", "synthetic_set_sample_rate"})
    EXPECT_NE(dlsym(lib, name), nullptr) << name;
  // dlsym returns an untyped address, so the signatures in these casts must match the library's
  // declarations; the compiler cannot check them.
  auto f_reset = reinterpret_cast<void (*)(QorvakFeature*, int)>(dlsym(lib, "feature_reset"));
  auto push = reinterpret_cast<int (*)(QorvakFeature*, const float*)>(dlsym(lib, "feature_push_one_frame"));
  auto apply = reinterpret_cast<void (*)(QorvakFeature*, const float*, int, float)>(dlsym(lib, "feature_apply_mask"));
  auto pop = reinterpret_cast<int (*)(QorvakFeature*)>(dlsym(lib, "feature_pop_one_frame"));
  auto s_reset = reinterpret_cast<void (*)(SyntheticState*, int)>(dlsym(lib, "synthetic_reset"));
  auto write = reinterpret_cast<void (*)(SyntheticState*, const float*)>(dlsym(lib, "synthetic_write"));
  ASSERT_TRUE(f_reset && push && apply && pop && s_reset && write);
  auto fe = std::make_unique<QorvakFeature>();
  auto sy = std::make_unique<SyntheticState>();
  f_reset(fe.get(), 16000);
  s_reset(sy.get(), 16000);
  const int hop = 160, n = 320;
  const std::vector<float> x = noise(41, 12 * hop, 0.5f);
  // A mask of ones over the 161 bins of a 320-point frame leaves the spectrum as it is, so the
  // framing alone is tested.
  const std::vector<float> ones(n / 2 + 1, 1.0f);
  for (int t = 1; t < 12; ++t) {
    ASSERT_EQ(push(fe.get(), x.data() + (t - 1) * hop), 1);
    apply(fe.get(), ones.data(), 0, 1.0f);
    ASSERT_EQ(pop(fe.get()), 1);
    write(sy.get(), fe->output);
    // The first frame has no predecessor to overlap with, so comparison starts at t = 2, with
    // samples 160 to 319 of x.
    if (t < 2) continue;
    // out[i] = (w[i]^2 + w[hop + i]^2) x of the frame's second hop.
    for (int i = 0; i < hop; ++i) {
      // The window is read from the library's own state and its squares are summed, so the test
      // does not assume that they add up to 1.
      const float w0 = fe->window[i], w1 = fe->window[hop + i];
      ASSERT_NEAR(sy->out[i], (w0 * w0 + w1 * w1) * x[(t - 1) * hop + i], 1e-5) << t << " " << i;
    }
  }
  // Comes after the last call, because the looked-up function pointers are not valid once the
  // library is unloaded.
  dlclose(lib);
}

}  // namespace
}  // namespace qk::waketest
