// The exported type-5 DNN mask noise suppressor (dnn_ns_*): the network
// against a plain-loop reference on seeded tables, its two-frame
// look-ahead, its NaN recovery, and the post-filter's 31.25 Hz band table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dnn5_tables.h"
#include "qk_fbns_bands.h"
#include "qorvak_voxcore4_dnn.h"
#include "captured_stdout.h"

namespace {

using qktest::CaptureStdout;
using qktest::GetCapturedStdout;
using namespace qk::vc4test;
using Vec = std::vector<float>;

// Checks the type-5 mask network against a second implementation in plain loops, and its reset,
// look-ahead and refusal behaviour through the exported calls. SeededTables5 supplies weights that
// Reference and State both read, so after the same frames the two masks must agree. Both carry
// recurrent state and a feature history from call to call, so they have to be fed the same spectra
// in the same order. The last test stands apart and compares the band table of the 31.25 Hz grid
// with the 50 Hz one.
float sig(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// The network written out in plain loops, with its own feature history.
struct Reference {
  // Held by reference, so the tables must outlive this object.
  const SeededTables5& w;
  int rate;
  float h[2][kUnits] = {}, c[2][kUnits] = {};
  // Five feature frames, oldest first. They start at zero, not at the feature floor of -6 that a
  // silent frame would produce.
  std::vector<Vec> hist = std::vector<Vec>(5, Vec(257, 0.0f));

  // Runs one frame through the input layer, six encoder layers that each halve the width, two LSTM
  // layers and seven decoder layers that widen 3 positions back to 257 bins. Each call advances
  // hist, h and c, so it must be called exactly once per frame.
  Vec mask(const float* s1, const float* s2) {
    Vec f(257);
    // 1 at 16 kHz and 3 at 48 kHz, which brings the magnitudes of the two rates to one scale.
    const float d = float(rate / 16000);
    for (int k = 0; k < 257; ++k) {
      const float re = s1[2 * k] + s2[2 * k], im = s1[2 * k + 1] + s2[2 * k + 1];
      float m = std::sqrt(re * re + im * im) / d;
      if (rate == 48000 && k >= 254) m *= k == 254 ? 0.7f : k == 255 ? 0.5f : 0.25f;
      // For a zero bin the logarithm gives about -9.2, so silence ends up at the floor of -6.
      f[k] = std::max(std::log(m + 1e-4f), -6.0f);
    }
    hist.erase(hist.begin());
    hist.push_back(f);
    Vec x(129 * 8);
    for (int i = 0; i < 129; ++i) {
      for (int ch = 0; ch < 8; ++ch) {
        float acc = 0.0f;
        for (int tap = 0; tap < 3; ++tap) {
          // A stride of two with one bin of padding: i = 0 reads bins -1 to 1 and i = 128 reads
          // bins 255 to 257. Positions outside the spectrum are skipped, which equals padding with
          // zeros.
          const int p = 2 * i - 1 + tap;
          if (p < 0 || p > 256) continue;
          for (int fr = 0; fr < 5; ++fr) acc += hist[fr][p] * w.in_w[(tap * 5 + fr) * 8 + ch];
        }
        x[i * 8 + ch] = acc + w.in_b[i * 8 + ch];
      }
    }
    Vec skip[7];
    skip[6] = x;
    for (int a = 0; a < 6; ++a) {
      const int cin = kEncC[a], cout = kEncC[a + 1];
      Vec y(size_t(kEncW[a + 1]) * cout);
      for (int i = 0; i < kEncW[a + 1]; ++i) {
        for (int co = 0; co < cout; ++co) {
          float acc = 0.0f;
          for (int t = 0; t < 3; ++t) {
            const int p = 2 * i - 1 + t;
            if (p < 0 || p >= kEncW[a]) continue;
            for (int ci = 0; ci < cin; ++ci) acc += x[p * cin + ci] * w.enc_w[a][(t * cin + ci) * cout + co];
          }
          y[i * cout + co] = std::max(acc * w.enc_scale[a][i * cout + co] + w.enc_shift[a][i * cout + co], -1.0f);
        }
      }
      // Stored in reverse, so that decoder layer i finds the encoder output of its own width at
      // skip[i]: the last encoder layer, 3 wide, goes to skip[0], and the input layer is already
      // at skip[6].
      skip[5 - a] = y;
      x = y;
    }
    Vec in(48);
    // Reorders from position-major to channel-major, the layout the LSTM weights expect; the loop
    // after the LSTM layers undoes it.
    for (int p = 0; p < 3; ++p)
      for (int ch = 0; ch < 16; ++ch) in[3 * ch + p] = x[p * 16 + ch];
    for (int l = 0; l < 2; ++l) {
      float g[192];
      // All 192 sums are formed before h changes, since each of them reads the full output of the
      // previous frame. They hold four groups of 48: input gate, candidate, forget gate and output
      // gate.
      for (int r = 0; r < 192; ++r) {
        float a = 0.0f, b = 0.0f;
        for (int j = 0; j < 48; ++j) a += w.lstm_in[l][r * 48 + j] * in[j];
        for (int j = 0; j < 48; ++j) b += w.lstm_rec[l][r * 48 + j] * h[l][j];
        g[r] = (a + w.lstm_b[l][r]) + b;
      }
      for (int u = 0; u < kUnits; ++u) {
        c[l][u] = sig(g[u]) * std::tanh(g[48 + u]) + sig(g[96 + u]) * c[l][u];
        h[l][u] = sig(g[144 + u]) * std::tanh(c[l][u]);
      }
      // The second layer takes the first layer's new output of this same frame.
      in.assign(h[l], h[l] + 48);
    }
    Vec y(48);
    for (int p = 0; p < 3; ++p)
      for (int ch = 0; ch < 16; ++ch) y[p * 16 + ch] = h[1][3 * ch + p];
    for (int i = 0; i < 7; ++i) {
      const int cin = kDecC[i], cout = kDecC[i + 1], wo = kDecW[i + 1];
      // Upsampling by inserted zeros: input p lands in row 1 + 2p and the rows between stay zero.
      // For 3 to 5 positions there are 7 rows, with 1, 3 and 5 filled, and output j reads rows j
      // to j + 2.
      Vec buf(size_t(wo + 2) * 2 * cin, 0.0f);
      const Vec& s = skip[i];
      for (int p = 0; p < kDecW[i]; ++p) {
        for (int ch = 0; ch < cin; ++ch) {
          buf[(1 + 2 * p) * 2 * cin + ch] = y[p * cin + ch];
          // The skip values sit behind the decoder's own channels in each row, which is why the
          // decoder weights cover 2 * cin inputs per tap.
          buf[(1 + 2 * p) * 2 * cin + cin + ch] = s[p * cin + ch];
        }
      }
      Vec o(size_t(wo) * cout);
      for (int j = 0; j < wo; ++j) {
        for (int co = 0; co < cout; ++co) {
          float acc = 0.0f;
          for (int t = 0; t < 3; ++t)
            for (int ch = 0; ch < 2 * cin; ++ch)
              acc += buf[(j + t) * 2 * cin + ch] * w.dec_w[i][(t * 2 * cin + ch) * cout + co];
          const float v = acc * w.dec_scale[i][j * cout + co] + w.dec_shift[i][j * cout + co];
          // The last layer goes without the floor: held at -1, the sigmoid could not give a mask
          // below about 0.27.
          o[j * cout + co] = i < 6 ? std::max(v, -1.0f) : v;
        }
      }
      y = o;
    }
    for (float& v : y) v = sig(v);
    return y;
  }
};

struct State {
  std::unique_ptr<DnnNs5State> s = std::make_unique<DnnNs5State>();
  std::string log;
  explicit State(int rate, const SeededTables5* tables = nullptr) {
    CaptureStdout();
    dnn_ns_reset(s.get(), rate);
    log = GetCapturedStdout();
    // Only the pointer is stored, so the tables must outlive this State. Without tables, the
    // network runs on the ones it has after the reset.
    if (tables != nullptr) s->tables = &tables->t;
  }
  int run(int rate, const Vec& spec1, const Vec& spec2, Vec& out) {
    return dnn_ns_run(s.get(), rate, spec1.data(), spec2.data(), out.data());
  }
  Vec mask() const { return Vec(s->mask_out, s->mask_out + 257); }
};

// Magnitudes are spread evenly on a log scale from about 0.018 to 20, so quiet and loud bins are
// equally likely; the phase is uniform.
Vec random_spectrum(std::mt19937& rng, int bins) {
  std::uniform_real_distribution<float> lm(-4.0f, 3.0f), ph(0.0f, 6.2831853f);
  Vec x(2 * size_t(bins));
  for (int k = 0; k < bins; ++k) {
    const float m = std::exp(lm(rng)), p = ph(rng);
    x[2 * k] = m * std::cos(p);
    x[2 * k + 1] = m * std::sin(p);
  }
  return x;
}

// 257 bins at 16 kHz and 769 at 48 kHz.
int spec_bins(int rate) { return rate / 1000 * 16 + 1; }

// The mask equals the plain loops frame by frame (the histories included),
// and out carries the spectrum of two calls earlier.
TEST(Dnn5Network, MatchesPlainLoopsAndLooksAheadTwoFrames) {
  const SeededTables5 tables(31);
  for (const int rate : {16000, 48000}) {
    SCOPED_TRACE(rate);
    State st(rate, &tables);
    EXPECT_EQ(st.log, "QORVAK_NS_FRONT: dnn type 5\n");
    Reference ref{tables, rate};
    std::mt19937 rng(rate);
    const int bins = spec_bins(rate);
    std::vector<Vec> sent;
    double spread = 0.0;
    // Seven frames are more than the five of the feature history, so the last two also show that
    // old features drop out.
    for (int frame = 0; frame < 7; ++frame) {
      SCOPED_TRACE(frame);
      Vec s1 = random_spectrum(rng, bins);
      // Loud top bins: at 48 kHz only their attenuation keeps the
      // reference and the network together.
      for (int k = 250; k < 257; ++k) s1[2 * k] = 40.0f;
      const Vec s2 = random_spectrum(rng, 257);
      sent.push_back(s1);
      // Filled with 7 so that the zeros expected in the first two frames must really have been
      // written.
      Vec out(2 * size_t(bins), 7.0f);
      ASSERT_EQ(st.run(rate, s1, s2, out), 1);
      EXPECT_EQ(out, frame < 2 ? Vec(out.size(), 0.0f) : sent[frame - 2]);
      const Vec want = ref.mask(s1.data(), s2.data());
      const Vec got = st.mask();
      for (int k = 0; k < 257; ++k) ASSERT_NEAR(got[k], want[k], 5e-5f) << k;
      const auto [lo, hi] = std::minmax_element(got.begin(), got.end());
      spread = std::max(spread, double(*hi - *lo));
    }
    // A nearly flat mask could match the reference without saying much, so the network has to
    // produce real variation.
    EXPECT_GT(spread, 0.3);
  }
}

// The spectrum given back may be the input array itself.
TEST(Dnn5Network, OutMayBeSpec1) {
  State st(16000);
  std::mt19937 rng(4);
  const Vec a = random_spectrum(rng, 257), b = random_spectrum(rng, 257), c = random_spectrum(rng, 257);
  Vec zeros(514, 0.0f), x = a;
  dnn_ns_run(st.s.get(), 16000, x.data(), zeros.data(), x.data());
  EXPECT_EQ(x, zeros);
  x = b;
  dnn_ns_run(st.s.get(), 16000, x.data(), zeros.data(), x.data());
  x = c;
  // The third call must return the first spectrum. Had a call written its output before storing
  // its input, the zeros of the first call would have replaced a in the delay.
  dnn_ns_run(st.s.get(), 16000, x.data(), zeros.data(), x.data());
  EXPECT_EQ(x, a);
}

TEST(Dnn5Network, NanResetsNetworkAndBothHistories) {
  const SeededTables5 tables(32);
  State st(16000, &tables);
  std::mt19937 rng(9);
  Vec zeros(514, 0.0f), out(514);
  for (int f = 0; f < 4; ++f) ASSERT_EQ(st.run(16000, random_spectrum(rng, 257), zeros, out), 1);
  Vec bad = random_spectrum(rng, 257);
  // A single bad value, the real part of bin 40, is enough to spoil the mask.
  bad[2 * 40] = std::numeric_limits<float>::quiet_NaN();
  CaptureStdout();
  EXPECT_EQ(st.run(16000, bad, zeros, out), 0);
  EXPECT_EQ(GetCapturedStdout(),
            "QORVAK_NS_FRONT: Error:cnn2 mask find nan, the params of lstm will be reset.\n");
  EXPECT_EQ(st.mask(), Vec(257, 1.0f));
  for (int k = 0; k < 256; ++k) ASSERT_TRUE(std::isfinite(st.s->post_gain_out[k])) << k;
  const Vec next = random_spectrum(rng, 257);
  ASSERT_EQ(st.run(16000, next, zeros, out), 1);
  // Zeros instead of one of the spectra sent before the NaN: the look-ahead was emptied along with
  // the network.
  EXPECT_EQ(out, zeros);
  State fresh(16000, &tables);
  Vec out2(514);
  ASSERT_EQ(fresh.run(16000, next, zeros, out2), 1);
  // Exact equality with a new state, so neither the recurrent values nor the feature history may
  // keep a trace of the earlier frames.
  EXPECT_EQ(st.mask(), fresh.mask());
  ASSERT_EQ(st.run(16000, random_spectrum(rng, 257), zeros, out), 1);
  EXPECT_EQ(out, zeros);
  ASSERT_EQ(st.run(16000, random_spectrum(rng, 257), zeros, out), 1);
  EXPECT_EQ(out, next);
}

TEST(Dnn5Network, RefusedRates) {
  State st(16000);
  CaptureStdout();
  dnn_ns_reset(st.s.get(), 8000);
  EXPECT_EQ(GetCapturedStdout(), "QORVAK_NS_FRONT: unsupport 8k samplerate\nQORVAK_NS_FRONT: dnn type 5\n");
  CaptureStdout();
  // The capture spans the reset and the run: the reset reports the rate, and the run then refuses
  // the frame because no usable rate has been set.
  dnn_ns_reset(st.s.get(), 22050);
  Vec a(514, 1.0f), out(514);
  EXPECT_EQ(st.run(22050, a, a, out), 0);
  EXPECT_EQ(GetCapturedStdout(),
            "QORVAK_NS_FRONT: unsupport samplerate : 22050\nQORVAK_NS_FRONT: dnn type 5\n"
            "QORVAK_NS_FRONT: dnn_ns_run: no supported sample rate since the last reset, frame refused\n");
}

// The shipped tables give a mask within 0..1, and the post-filter finite
// gains on every bin of the hop at 48 kHz. (What they do to speech and
// noise is tested through their user, the noise-suppression object.)
TEST(Dnn5Network, ShippedTablesGiveBoundedMasksAndFiniteGains) {
  State st(48000);
  std::mt19937 rng(8);
  Vec out(2 * 769);
  for (int f = 0; f < 30; ++f) {
    ASSERT_EQ(st.run(48000, random_spectrum(rng, 769), Vec(514, 0.0f), out), 1);
    const Vec m = st.mask();
    EXPECT_GE(*std::min_element(m.begin(), m.end()), 0.0f);
    EXPECT_LE(*std::max_element(m.begin(), m.end()), 1.0f);
    for (int k = 0; k < 768; ++k) ASSERT_TRUE(std::isfinite(st.s->post_gain_out[k])) << k;
  }
}

// The 31.25 Hz band rows: where a bin meets a 50 Hz bin at the same
// frequency they agree, and the rows the post-filter is built on hold.
TEST(Dnn5BandTable, RowsOfTheFinerGrid) {
  const FbNsBandWeight* rows = LB_BANDS_31HZ.rows;
  struct Row {
    int bin, band;
    float weight, tol;
  };
  const Row expect[] = {{0, 0, 1.0f, 0.0f},     {1, 0, 1.0f, 0.0f},       {2, 0, 1.0f, 0.0f},
                        {3, 0, 0.74892f, 1e-3f}, {64, 23, 0.8484f, 1e-5f}, {128, 31, 1.0f, 1e-5f},
                        {255, 38, 0.04279f, 1e-3f}};
  for (const Row& r : expect) {
    EXPECT_EQ(rows[r.bin].band, r.band) << r.bin;
    EXPECT_NEAR(rows[r.bin].weight, r.weight, r.tol) << r.bin;
  }
  // Every 8th bin (250 Hz) is a 50 Hz bin (every 5th).
  for (int j = 8; j < 256; j += 8) {
    const FbNsBandWeight& a = rows[j];
    // The coarse table starts at 50 Hz, hence the - 1: j = 8 is 250 Hz, the fifth 50 Hz bin, found
    // at index 4.
    const FbNsBandWeight& b = LB_BANDS[j * 5 / 8 - 1];
    EXPECT_EQ(a.band, b.band) << j;
    EXPECT_NEAR(a.weight, b.weight, 1e-5f) << j;
  }
  // The band position rises monotonically across the grid.
  for (int j = 4; j < 256; ++j) {
    // Turns band and weight into one position: weight 1 lies on the band itself, and a weight of
    // 0.75 in band 0 lies at 0.25, a quarter of the way to band 1.
    const float p0 = float(rows[j - 1].band) + 1.0f - rows[j - 1].weight;
    const float p1 = float(rows[j].band) + 1.0f - rows[j].weight;
    EXPECT_GE(p1, p0 - 1e-6f) << j;
  }
}

}  // namespace
