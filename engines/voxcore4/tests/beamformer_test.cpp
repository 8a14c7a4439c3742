// The mask beamformer block by block: the pass-through and frozen cases,
// the statistics against a double-precision reference, the mode warning,
// non-finite input, and the gain over microphone 0 in diffuse noise.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "blocks.h"
#include "scenes.h"
#include "test_root.h"
#include "captured_stdout.h"

using qktest::CaptureStdout;
using qktest::GetCapturedStdout;
using cd = std::complex<double>;

namespace {

// Feeds the mask beamformer planar four-microphone frames of 160 samples and checks both the
// blocks it returns and the statistics read straight from its fields. Random signals or a spoken
// scene go through run(), which gathers the output of completed blocks. The object keeps its
// history between calls, so a test that calls run() repeatedly on one object passes consecutive
// frame ranges. The covariance test rebuilds the same recursion in double precision with
// reference_spectrum() and invert(), and compares the inverses.
struct BfPtr {
  MaskBeamformer* p = maskBeamformer_create();
  ~BfPtr() { maskBeamformer_free(p); }
};

// Whole signals rather than frames. The estimate must be as long as the microphones, because run()
// reads both at offset f * 160.
struct Signals {
  std::vector<float> mic[4];
  std::vector<float> est;
};

// One generator fills the four microphones in turn, so the channels are uncorrelated but
// repeatable for a seed. The estimate stays at zero unless the test replaces it.
Signals random_signals(size_t n, unsigned seed, float level = 1000.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, level);
  Signals s;
  for (auto& m : s.mic) {
    m.resize(n);
    for (float& v : m) v = g(rng);
  }
  s.est.assign(n, 0.0f);
  return s;
}

// Feeds frames [first, first + count) and returns the blocks' output.
std::vector<float> run(MaskBeamformer* bf, const Signals& s, size_t first, size_t count, int* blocks = nullptr) {
  // Sized for the longest block used here: five frames give 800 samples, and a transform of twice
  // that length has 801 bins of two floats.
  std::vector<float> mics(4 * 160), spec(2 * 801), out(800), y;
  for (size_t f = first; f < first + count; ++f) {
    for (int c = 0; c < 4; ++c) std::copy_n(s.mic[c].begin() + static_cast<long>(f * 160), 160, mics.begin() + c * 160);
    // A nonzero return marks a completed block; otherwise out still holds old data and must not be
    // appended. At three frames per block, 30 calls give ten blocks of 480 samples.
    if (maskBeamformer_process(bf, mics.data(), s.est.data() + f * 160, spec.data(), out.data())) {
      y.insert(y.end(), out.begin(), out.begin() + maskBeamformer_get_block_len(bf));
      if (blocks) ++*blocks;
    }
  }
  return y;
}

TEST(MaskBeamformer, BlocksOfTheFrameCountAndPassThrough) {
  BfPtr bf;
  ASSERT_NE(bf.p, nullptr);
  EXPECT_EQ(maskBeamformer_get_block_len(bf.p), 480);
  EXPECT_EQ(maskBeamformer_get_block_len(nullptr), 480);
  Signals s = random_signals(160 * 30, 1);
  std::vector<float> mics(640), spec(1602), out(800, 5.0f);
  for (int call = 1; call <= 3; ++call) {
    std::copy_n(s.mic[0].begin(), 160, mics.begin());
    EXPECT_EQ(maskBeamformer_process(bf.p, mics.data(), s.est.data(), spec.data(), out.data()), call == 3 ? 1 : 0);
    if (call < 3) {
      EXPECT_EQ(out[0], 5.0f);  // outputs untouched until a block completes
    }
  }
  EXPECT_EQ(maskBeamformer_process(bf.p, nullptr, s.est.data(), spec.data(), out.data()), 0);

  // Off: microphone 0 exactly, without delay, for every frame count.
  for (int frames : {1, 3, 5}) {
    // 1, 3 and 5 all divide 30, so no partial block is left over and the output is 4800 samples
    // long for each count.
    ASSERT_EQ(maskBeamformer_set_frames(bf.p, frames), 1);
    bf.p->bf_en = 0;
    const std::vector<float> y = run(bf.p, s, 0, 30);
    ASSERT_EQ(y.size(), 160u * 30);
    for (size_t i = 0; i < y.size(); ++i) ASSERT_EQ(y[i], s.mic[0][i]) << frames << " " << i;
  }
}

// The estimate is weighed against microphone 0 to split target from noise. When the two are equal
// nothing counts as noise, and when the estimate is zero nothing counts as target, so the
// statistics of the absent part must keep their starting values while the other part moves.
TEST(MaskBeamformer, EstimateEqualToMicZeroFreezesNoiseAndZeroEstimateFreezesTarget) {
  {
    BfPtr bf;
    Signals s = random_signals(160 * 18, 2);
    s.est = s.mic[0];
    run(bf.p, s, 0, 18);
    for (int k = 0; k < bf.p->bins; ++k)
      for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
          // The identity is the starting value of the inverse covariance, so staying there shows
          // that no noise was gathered in any of the six blocks.
          ASSERT_NEAR(bf.p->r_inv[k][i][j][0], i == j ? 1.0f : 0.0f, 1e-6f) << k;
          ASSERT_NEAR(bf.p->r_inv[k][i][j][1], 0.0f, 1e-6f) << k;
        }
    EXPECT_NE(bf.p->target_psd[10], 1.0f);  // the target statistics moved
  }
  {
    BfPtr bf;
    Signals s = random_signals(160 * 18, 3);
    run(bf.p, s, 0, 18);
    for (int k = 0; k < bf.p->bins; ++k) {
      ASSERT_EQ(bf.p->target_psd[k], 1.0f) << k;
      for (int c = 0; c < 4; ++c) ASSERT_EQ(bf.p->cross[k][c][0], 0.0f) << k;
    }
    EXPECT_NE(bf.p->r_inv[10][0][0][0], 1.0f);  // the noise statistics moved
  }
}

// Windowed frame of two blocks, DFT divided by N, in double precision.
std::vector<cd> reference_spectrum(const std::vector<float>& x, size_t block, int L) {
  const int N = 2 * L;
  std::vector<double> f(N, 0.0);
  for (int n = 0; n < N; ++n) {
    // With L = 480, block 1 covers samples -480 to 479: the half before the start of the signal
    // reads as zero and the other half is the first input block.
    const long at = static_cast<long>(block * L) - 2L * L + n;  // block b: input blocks b-2 and b-1
    // Square root of a Hann window with N - 1 in the denominator, so the first and the last sample
    // both get weight 0.
    const double w = std::sqrt(0.5 - 0.5 * std::cos(2 * std::numbers::pi * n / (N - 1)));
    f[n] = at >= 0 ? w * x[static_cast<size_t>(at)] : 0.0;
  }
  std::vector<cd> X(L + 1);
  for (int k = 0; k <= L; ++k) {
    cd s = 0;
    for (int n = 0; n < N; ++n) s += f[n] * std::polar(1.0, -2 * std::numbers::pi * k * n / N);
    // The scale matters to the comparison: the covariance starts at the identity, so spectra of
    // another scale would weigh differently against that start.
    X[k] = s / static_cast<double>(N);
  }
  return X;
}

// 4x4 complex inverse by Gauss-Jordan with pivoting.
void invert(cd a[4][4], cd inv[4][4]) {
  // The row operations that turn a into the identity turn this identity into the inverse. The
  // caller's a is overwritten on the way.
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) inv[i][j] = i == j ? 1.0 : 0.0;
  for (int c = 0; c < 4; ++c) {
    int p = c;
    for (int r = c + 1; r < 4; ++r)
      if (std::abs(a[r][c]) > std::abs(a[p][c])) p = r;
    std::swap(a[c], a[p]);
    std::swap(inv[c], inv[p]);
    // Copied before the loop, because a[c][c] itself becomes 1 at j == c and later columns would
    // then be divided by 1. The factor m below is copied for the same reason.
    const cd d = a[c][c];
    for (int j = 0; j < 4; ++j) {
      a[c][j] /= d;
      inv[c][j] /= d;
    }
    for (int r = 0; r < 4; ++r) {
      if (r == c) continue;
      const cd m = a[r][c];
      for (int j = 0; j < 4; ++j) {
        a[r][j] -= m * a[c][j];
        inv[r][j] -= m * inv[c][j];
      }
    }
  }
}

TEST(MaskBeamformer, InverseCovarianceMatchesTheAccumulatedCovariance) {
  BfPtr bf;
  constexpr int kBlocks = 6, L = 480;
  Signals s = random_signals(static_cast<size_t>(160 * 3 * kBlocks), 4);
  // Zero estimate: mask 0, noise weight 1, the third noise constant.
  run(bf.p, s, 0, 3 * kBlocks);
  const double a = qk::vc4::kBuiltInNoise[2];
  std::vector<std::vector<cd>> X[4];
  // Block numbers start at 1 because block b ends with input block b - 1; X[c][0] is therefore the
  // spectrum of the window completed by the first three frames.
  for (int c = 0; c < 4; ++c)
    for (int b = 1; b <= kBlocks; ++b) X[c].push_back(reference_spectrum(s.mic[c], b, L));
  double worst = 0.0;
  for (int k = 0; k <= L; k += 7) {
    cd R[4][4];
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) R[i][j] = i == j ? 1.0 : 0.0;
    // Starts from the identity like the object, then decays the old value by a and adds the outer
    // product of the four spectra, oldest block first.
    for (int b = 0; b < kBlocks; ++b)
      for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) R[i][j] = a * R[i][j] + X[i][b][k] * std::conj(X[j][b][k]);
    cd inv[4][4];
    invert(R, inv);
    double scale = 0.0, err = 0.0;
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) {
        const cd got(bf.p->r_inv[k][i][j][0], bf.p->r_inv[k][i][j][1]);
        scale = std::max(scale, std::abs(inv[i][j]));
        err = std::max(err, std::abs(got - inv[i][j]));
      }
    // The error is taken relative to the largest entry of the bin's inverse, so bins of different
    // level are judged alike.
    worst = std::max(worst, err / scale);
  }
  EXPECT_LT(worst, 2e-3);
}

using qktest::count_of;

TEST(MaskBeamformer, UnknownModeWarnsOncePerClearAndSameCountKeepsStatistics) {
  BfPtr bf;
  Signals s = random_signals(160 * 30, 5);
  bf.p->bf_mode = 5;
  CaptureStdout();
  run(bf.p, s, 0, 9);
  // The first run forced the mode back to 0, so it is set again to show that a second correction
  // is made without a second warning.
  bf.p->bf_mode = 5;
  run(bf.p, s, 9, 3);
  std::string log = GetCapturedStdout();
  EXPECT_EQ(count_of(log, "bf_mode=5 not implemented in this build, force FULL_BF"), 1) << log;
  EXPECT_EQ(bf.p->bf_mode, 0);

  // The same count keeps everything gathered; another count starts again.
  const float kept = bf.p->r_inv[20][1][1][0];
  ASSERT_NE(kept, 1.0f);
  EXPECT_EQ(maskBeamformer_set_frames(bf.p, 3), 1);
  EXPECT_EQ(bf.p->r_inv[20][1][1][0], kept);
  // Nine frames and then three, at three per block, make four blocks; a cleared object would show
  // 0.
  EXPECT_EQ(bf.p->block_counter, 4);
  // A count of 0 is raised to 1. That differs from 3, so the statistics and the block counter
  // start again.
  EXPECT_EQ(maskBeamformer_set_frames(bf.p, 0), 1);
  EXPECT_EQ(bf.p->frames, 1);
  EXPECT_EQ(bf.p->block_counter, 0);
  EXPECT_EQ(bf.p->r_inv[20][1][1][0], 1.0f);
  EXPECT_EQ(maskBeamformer_set_frames(nullptr, 3), 0);

  // After the clear the warning comes once more.
  bf.p->bf_mode = 5;
  CaptureStdout();
  run(bf.p, s, 12, 3);
  log = GetCapturedStdout();
  EXPECT_EQ(count_of(log, "force FULL_BF"), 1) << log;
}

TEST(MaskBeamformer, MaskModeZeroesBadBinsAfterTheLogBudget) {
  BfPtr bf;
  bf.p->bf_mode = 1;
  Signals s = random_signals(160 * 60, 6);
  for (float& v : s.mic[0]) v = std::numeric_limits<float>::quiet_NaN();
  CaptureStdout();
  // Sixty frames make 20 blocks of 481 bins, far more bad bins than the log may report, so the
  // output is also checked after logging has stopped.
  const std::vector<float> y = run(bf.p, s, 0, 60);
  const std::string log = GetCapturedStdout();
  ASSERT_EQ(y.size(), 160u * 60);
  for (size_t i = 0; i < y.size(); ++i) ASSERT_TRUE(std::isfinite(y[i])) << i;
  // 200 lines in all, then silence.
  EXPECT_EQ(count_of(log, "nan/inf"), 200);
  EXPECT_EQ(bf.p->message_budget, 0);
}

TEST(MaskBeamformer, MaskModeIsMicZeroDelayedAndScaledDown) {
  BfPtr bf;
  bf.p->bf_mode = 1;
  bf.p->bf_scale = 1.0f;
  Signals s = random_signals(160 * 30, 7);
  const std::vector<float> y = run(bf.p, s, 0, 30);
  double e = 0.0, d = 0.0;
  // Skips the first two blocks. The reference is microphone 0 one block (480 samples) earlier and
  // divided by 1000, and the squared error must stay below a thousandth of its energy.
  for (size_t i = 960; i < y.size(); ++i) {
    const double ref = s.mic[0][i - 480] / 1000.0;
    e += ref * ref;
    d += (y[i] - ref) * (y[i] - ref);
  }
  EXPECT_LT(d / e, 1e-3);
}

// Everything in got that differs from the target delayed by lag counts as noise, including a wrong
// gain. from must not be below lag, or the unsigned index i - lag wraps around.
double snr_db(const std::vector<float>& target, const std::vector<float>& got, size_t from, size_t lag) {
  double s = 0.0, r = 0.0;
  for (size_t i = from; i < got.size(); ++i) {
    const double t = target[i - lag];
    s += t * t;
    r += (got[i] - t) * (got[i] - t);
  }
  return 10.0 * std::log10(s / r);
}

TEST(MaskBeamformer, CleanEstimateBeatsMicZeroInDiffuseNoise) {
  qktest::ScopedRoot root;
  ASSERT_TRUE(qktest::speech_tools_available());
  const std::vector<float> talker = qktest::fill_to(
      qktest::spoken("en-us", "The quick brown fox jumps over the lazy dog near the river bank.", 16000), 16000 * 6,
      16000);
  ASSERT_FALSE(talker.empty());
  double e = 0.0;
  for (float v : talker) e += static_cast<double>(v) * v;
  const qktest::FourMicScene scene =
      qktest::four_mic_scene(talker, 16000, static_cast<float>(std::sqrt(e / talker.size())), 11);
  ASSERT_FALSE(scene.mics[0].empty());
  BfPtr bf;
  bf.p->bf_scale = 1.0f;  // no post-mask: the spatial filter alone
  Signals s;
  for (int c = 0; c < 4; ++c) s.mic[c] = scene.mics[c];
  s.est = scene.target[0];
  const size_t frames = talker.size() / 160;
  const std::vector<float> y = run(bf.p, s, 0, frames);
  // Only the second half is scored, which leaves the statistics the first half to settle. The
  // output is compared 480 samples late, the raw microphone without lag.
  const size_t from = y.size() / 2;
  const double in = snr_db(scene.target[0], scene.mics[0], from, 0);
  const double out = snr_db(scene.target[0], y, from, 480);
  EXPECT_GT(out - in, 3.0) << "in " << in << " dB, out " << out << " dB";
}

}  // namespace
