// The exported DNN mask noise suppressor (dnn_ns_*): the network against a
// plain-loop reference on seeded tables (swapped in through the state's
// table reference), its NaN recovery and rate handling, and the band
// post-filter read through post_gain_out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dnn_tables.h"
#include "qorvak_voxcore2_dnn.h"
#include "captured_stdout.h"
#include "scenes.h"

namespace {

using qk::dnn::Dnn2Tables;
using qktest::CaptureStdout;
using qktest::GetCapturedStdout;

using namespace qk::vc2test;
using Vec = std::vector<float>;

float sig(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// The network written out in plain loops.
struct Reference {
  const SeededTables& w;
  float h[2][kUnits] = {}, c[2][kUnits] = {};

  Vec mask(const float* s1, const float* s2, int d) {
    Vec f(161);
    for (int k = 0; k < 161; ++k) {
      const float re = s1[2 * k] + s2[2 * k], im = s1[2 * k + 1] + s2[2 * k + 1];
      f[k] = std::max(std::log(std::sqrt(re * re + im * im) / float(d) + 1e-7f), -6.0f);
    }
    Vec x(161 * 8);
    for (int k = 0; k < 161; ++k) {
      for (int ch = 0; ch < 8; ++ch) {
        float acc = 0.0f;
        for (int t = 0; t < 7; ++t) {
          const int p = k - 3 + t;
          if (p >= 0 && p < 161) acc += f[p] * w.in_w[t * 8 + ch];
        }
        x[k * 8 + ch] = acc + w.in_b[k * 8 + ch];
      }
    }
    Vec skip[kLayers];
    for (int a = 0; a < kLayers; ++a) {
      const int cin = kEncC[a], cout = kEncC[a + 1];
      Vec y(size_t(kEncW[a + 1]) * cout);
      for (int i = 0; i < kEncW[a + 1]; ++i) {
        for (int co = 0; co < cout; ++co) {
          float acc = w.enc_b[a][i * cout + co];
          for (int t = 0; t < 3; ++t) {
            const int p = 2 * i - kEncPad[a] + t;
            if (p < 0 || p >= kEncW[a]) continue;
            for (int ci = 0; ci < cin; ++ci) acc += x[p * cin + ci] * w.enc_w[a][(t * cin + ci) * cout + co];
          }
          const float v = acc * w.enc_scale[a][i * cout + co] + w.enc_shift[a][i * cout + co];
          y[i * cout + co] = std::max(v, -1.0f);
        }
      }
      skip[a] = y;
      x = y;
    }
    Vec in(64);
    for (int p = 0; p < 2; ++p)
      for (int ch = 0; ch < 32; ++ch) in[2 * ch + p] = x[p * 32 + ch];
    for (int l = 0; l < 2; ++l) {
      float g[256];
      for (int r = 0; r < 256; ++r) {
        float a = 0.0f, b = 0.0f;
        for (int j = 0; j < 64; ++j) a += w.lstm_in[l][r * 64 + j] * in[j];
        for (int j = 0; j < 64; ++j) b += w.lstm_rec[l][r * 64 + j] * h[l][j];
        g[r] = (a + w.lstm_b[l][r]) + b;
      }
      for (int u = 0; u < kUnits; ++u) {
        c[l][u] = sig(g[u]) * std::tanh(g[64 + u]) + sig(g[128 + u]) * c[l][u];
        h[l][u] = sig(g[192 + u]) * std::tanh(c[l][u]);
      }
      in.assign(h[l], h[l] + 64);
    }
    Vec y(64);
    for (int p = 0; p < 2; ++p)
      for (int ch = 0; ch < 32; ++ch) y[p * 32 + ch] = h[1][2 * ch + p];
    for (int i = 0; i < kLayers; ++i) {
      const int cin = kDecC[i], cout = kDecC[i + 1], wo = kDecW[i + 1];
      Vec buf(size_t(wo + 2) * 2 * cin, 0.0f);
      const Vec& s = skip[kLayers - 1 - i];
      for (int p = 0; p < kDecW[i]; ++p) {
        for (int ch = 0; ch < cin; ++ch) {
          buf[(kDecStart[i] + 2 * p) * 2 * cin + ch] = y[p * cin + ch];
          buf[(kDecStart[i] + 2 * p) * 2 * cin + cin + ch] = s[p * cin + ch];
        }
      }
      Vec o(size_t(wo) * cout);
      for (int j = 0; j < wo; ++j) {
        for (int co = 0; co < cout; ++co) {
          float acc = w.dec_b[i][j * cout + co];
          for (int t = 0; t < 3; ++t)
            for (int ch = 0; ch < 2 * cin; ++ch)
              acc += buf[(j + t) * 2 * cin + ch] * w.dec_w[i][(t * 2 * cin + ch) * cout + co];
          const float v = acc * w.dec_scale[i][j * cout + co] + w.dec_shift[i][j * cout + co];
          o[j * cout + co] = i < kLayers - 1 ? std::max(v, -1.0f) : v;
        }
      }
      y = o;
    }
    for (float& v : y) v = sig(v);
    return y;
  }
};

// A heap state, reset at rate with the log captured; tables (optional)
// swapped in after the reset.
struct State {
  std::unique_ptr<DnnNsState> s = std::make_unique<DnnNsState>();
  std::string log;
  explicit State(int rate, const SeededTables* tables = nullptr) {
    CaptureStdout();
    dnn_ns_reset(s.get(), rate);
    log = GetCapturedStdout();
    if (tables != nullptr) s->tables = &tables->t;
  }
  int run(int rate, const Vec& spec1, const Vec& spec2, Vec& out) {
    return dnn_ns_run(s.get(), rate, spec1.data(), spec2.data(), out.data());
  }
  Vec mask() const { return Vec(s->mask_out, s->mask_out + 161); }
};

// Random spectra with magnitudes from about 0.05 to 3000.
Vec random_spectrum(std::mt19937& rng, int bins) {
  std::uniform_real_distribution<float> lm(-3.0f, 8.0f), ph(0.0f, 6.2831853f);
  Vec x(2 * size_t(bins));
  for (int k = 0; k < bins; ++k) {
    const float m = std::exp(lm(rng)), p = ph(rng);
    x[2 * k] = m * std::cos(p);
    x[2 * k + 1] = m * std::sin(p);
  }
  return x;
}

bool all_finite(const float* x, int n) {
  return std::all_of(x, x + n, [](float v) { return std::isfinite(v); });
}

TEST(Dnn2Network, SeededTablesMatchAPlainLoopReference) {
  const SeededTables tables(11);
  State st(16000, &tables);
  EXPECT_EQ(st.log, "QORVAK_NS_FRONT: dnn type 2\n");
  Reference ref{tables};
  std::mt19937 rng(3);
  double spread = 0.0;
  for (int frame = 0; frame < 8; ++frame) {
    SCOPED_TRACE(frame);
    const Vec s1 = random_spectrum(rng, 161), s2 = random_spectrum(rng, 161);
    Vec out(2 * 161, 0.0f);
    ASSERT_EQ(st.run(16000, s1, s2, out), 1);
    EXPECT_EQ(out, s1);
    const Vec want = ref.mask(s1.data(), s2.data(), 1);
    const Vec got = st.mask();
    for (int k = 0; k < 161; ++k) ASSERT_NEAR(got[k], want[k], 2e-5f) << k;
    const auto [lo, hi] = std::minmax_element(got.begin(), got.end());
    spread = std::max(spread, double(*hi - *lo));
  }
  // The tables reach every part of the mask, so a wrong layer shows.
  EXPECT_GT(spread, 0.3);
}

// A NaN bin: return 0, one log line, a mask of ones and finite gains; the
// next frame starts from zero LSTM state, and later gains stay finite.
TEST(Dnn2Network, NanBinResetsTheNetworkAndKeepsGainsUsable) {
  const SeededTables tables(12);
  for (const int rate : {16000, 48000}) {
    SCOPED_TRACE(rate);
    State st(rate, &tables);
    const int bins = rate / 100 + 1, hop = rate / 100;
    std::mt19937 rng(rate);
    Vec zeros(2 * size_t(bins), 0.0f), out(2 * size_t(bins));
    for (int f = 0; f < 5; ++f) ASSERT_EQ(st.run(rate, random_spectrum(rng, bins), zeros, out), 1);
    Vec bad = random_spectrum(rng, bins);
    bad[2 * 30] = std::numeric_limits<float>::quiet_NaN();
    bad[2 * (bins - 5) + 1] = std::numeric_limits<float>::infinity();
    CaptureStdout();
    EXPECT_EQ(st.run(rate, bad, zeros, out), 0);
    EXPECT_EQ(GetCapturedStdout(),
              "QORVAK_NS_FRONT: Error:cnn mask find nan, the params of lstm will be reset.\n");
    EXPECT_EQ(st.mask(), Vec(161, 1.0f));
    EXPECT_TRUE(all_finite(st.s->post_gain_out, hop));

    const Vec next = random_spectrum(rng, bins);
    ASSERT_EQ(st.run(rate, next, zeros, out), 1);
    State fresh(rate, &tables);
    Vec out2(out.size());
    ASSERT_EQ(fresh.run(rate, next, zeros, out2), 1);
    EXPECT_EQ(st.mask(), fresh.mask());
    for (int f = 0; f < 20; ++f) {
      ASSERT_EQ(st.run(rate, random_spectrum(rng, bins), zeros, out), 1);
      ASSERT_TRUE(all_finite(st.s->post_gain_out, hop)) << f;
    }
  }
}

// The features read |spec1 + spec2| / (rate / 16000) over bins 0..160.
TEST(Dnn2Network, FeatureInputEquivalences) {
  const SeededTables tables(13);
  std::mt19937 rng(5);
  const Vec s1 = random_spectrum(rng, 481);
  auto scaled = [&](float g, int bins) {
    Vec x(s1.begin(), s1.begin() + 2 * bins);
    for (float& v : x) v *= g;
    return x;
  };
  auto first_mask = [&](int rate, const Vec& a, const Vec& b) {
    State st(rate, &tables);
    Vec out(2 * size_t(rate / 100 + 1));
    EXPECT_EQ(st.run(rate, a, b, out), 1);
    return st.mask();
  };
  const Vec base = first_mask(16000, scaled(1, 161), Vec(322, 0.0f));
  // Opposite spectra sum to silence.
  Vec neg = scaled(-1, 161);
  EXPECT_EQ(first_mask(16000, scaled(1, 161), neg), first_mask(16000, Vec(322, 0.0f), Vec(322, 0.0f)));
  // Twice the spectrum at 32 kHz is the 16 kHz frame (exact: powers of 2).
  EXPECT_EQ(first_mask(32000, scaled(2, 321), Vec(642, 0.0f)), base);
  const Vec m48 = first_mask(48000, scaled(3, 481), Vec(962, 0.0f));
  for (int k = 0; k < 161; ++k) EXPECT_NEAR(m48[k], base[k], 1e-5f) << k;
}

TEST(Dnn2Network, RateHandling) {
  std::mt19937 rng(6);
  const Vec s1 = random_spectrum(rng, 161), zeros(322, 0.0f);
  Vec out(322, 0.0f);

  // 8000 Hz: the reset only logs, the run does nothing.
  State st(16000);
  ASSERT_EQ(st.run(16000, s1, zeros, out), 1);
  std::vector<unsigned char> before(sizeof(DnnNsState));
  std::memcpy(before.data(), st.s.get(), before.size());
  CaptureStdout();
  dnn_ns_reset(st.s.get(), 8000);
  dnn_ns_set_param(st.s.get(), 8000, 9, 1.0f);
  Vec untouched(322, 42.0f);
  EXPECT_EQ(dnn_ns_run(st.s.get(), 8000, s1.data(), zeros.data(), untouched.data()), 1);
  EXPECT_EQ(GetCapturedStdout(), "QORVAK_NS_FRONT: unsupport 8k samplerate\nQORVAK_NS_FRONT: dnn type 2\n");
  EXPECT_EQ(std::memcmp(before.data(), st.s.get(), before.size()), 0);
  EXPECT_EQ(untouched, Vec(322, 42.0f));

  // Another rate: logged, then frames are refused (logged once) until a
  // supported reset.
  CaptureStdout();
  dnn_ns_reset(st.s.get(), 44100);
  for (int f = 0; f < 3; ++f) EXPECT_EQ(st.run(44100, s1, zeros, out), 0);
  const std::string log = GetCapturedStdout();
  EXPECT_EQ(log,
            "QORVAK_NS_FRONT: unsupport samplerate : 44100\nQORVAK_NS_FRONT: dnn type 2\n"
            "QORVAK_NS_FRONT: dnn_ns_run: no supported sample rate since the last reset, frame refused\n");
  CaptureStdout();
  dnn_ns_reset(st.s.get(), 16000);
  GetCapturedStdout();
  EXPECT_EQ(st.run(16000, s1, zeros, out), 1);
}

// Spectra as the engine hands them to the network: 320-point frames of
// samples on the +-1 scale, hop 160, under the sine window, 161 bins
// interleaved re, im.
std::vector<Vec> frame_spectra(const Vec& x) {
  constexpr int kN = 320, kHop = 160;
  std::vector<Vec> out;
  for (size_t start = 0; start + kN <= x.size(); start += kHop) {
    Vec spec(322);
    for (int k = 0; k <= 160; ++k) {
      double re = 0.0, im = 0.0;
      for (int n = 0; n < kN; ++n) {
        const double v = x[start + size_t(n)] * std::sin(M_PI * n / kN);
        re += v * std::cos(2.0 * M_PI * k * n / kN);
        im -= v * std::sin(2.0 * M_PI * k * n / kN);
      }
      spec[2 * size_t(k)] = float(re);
      spec[2 * size_t(k) + 1] = float(im);
    }
    out.push_back(std::move(spec));
  }
  return out;
}

// The shipped tables are trained (tools/train): spoken words pass with
// nearly their whole energy, while steady noise alone is pushed down once
// the network has heard it for a second.
TEST(Dnn2Network, ShippedTablesKeepSpeechAndLowerNoiseAlone) {
  ASSERT_TRUE(qktest::speech_tools_available()) << "espeak-ng and sox are needed (scripts/setup.sh)";
  const Vec speech =
      qktest::at_rms(qktest::spoken("en-us", "The quick brown fox jumps over the lazy dog near the river bank.", 16000),
                     0.05);
  ASSERT_GT(speech.size(), 16000u);
  std::mt19937 rng(5);
  std::normal_distribution<float> g(0.0f, 0.01f);
  Vec noise(3 * 16000);
  for (float& v : noise) v = g(rng);

  Vec out(322);
  const Vec zeros(322, 0.0f);
  State st(16000);
  double kept = 0.0, total = 0.0;
  for (const Vec& x : frame_spectra(speech)) {
    ASSERT_EQ(st.run(16000, x, zeros, out), 1);
    const Vec m = st.mask();
    for (int k = 0; k < 161; ++k) {
      const double p = double(x[2 * k]) * x[2 * k] + double(x[2 * k + 1]) * x[2 * k + 1];
      kept += p * m[size_t(k)] * m[size_t(k)];
      total += p;
    }
  }
  const double speech_kept_db = 10.0 * std::log10(kept / total);

  State quiet(16000);
  double mask_sum = 0.0;
  int counted = 0, f = 0;
  for (const Vec& x : frame_spectra(noise)) {
    ASSERT_EQ(quiet.run(16000, x, zeros, out), 1);
    if (++f <= 100) continue;
    for (float v : quiet.mask()) mask_sum += v * v;
    counted += 161;
  }
  const double noise_kept_db = 10.0 * std::log10(mask_sum / counted);
  std::printf("speech energy kept %.2f dB, noise energy kept %.2f dB\n", speech_kept_db, noise_kept_db);
  EXPECT_GT(speech_kept_db, -3.0);
  EXPECT_LT(noise_kept_db, -12.0);
}

// ---- band post-filter, read through post_gain_out --------------------------

constexpr float kDefaultFloor = 327.0f / 32768.0f;

// White-noise spectra of `bins` bins.
Vec white(std::mt19937& rng, int bins, float level = 1000.0f) {
  std::normal_distribution<float> g(0.0f, level);
  Vec x(2 * size_t(bins));
  for (float& v : x) v = g(rng);
  return x;
}

struct PostFilter : ::testing::Test {
  float zero_shift = -40.0f, one_shift = 40.0f;
  SeededTables mask_zero{21, &zero_shift};
  SeededTables mask_one{22, &one_shift};
};

TEST_F(PostFilter, MaskOfZerosGivesTheFloorAndOnesApproachOne) {
  std::mt19937 rng(1);
  State zero(16000, &mask_zero), one(16000, &mask_one);
  Vec out(322);
  for (int f = 0; f < 40; ++f) {
    const Vec x = white(rng, 161);
    ASSERT_EQ(zero.run(16000, x, Vec(322, 0.0f), out), 1);
    ASSERT_EQ(one.run(16000, x, Vec(322, 0.0f), out), 1);
  }
  const float* gz = zero.s->post_gain_out;
  EXPECT_EQ(gz[0], zero.s->post.D[0]);
  for (int k = 0; k < 160; ++k) EXPECT_NEAR(gz[k], kDefaultFloor, 1e-6f) << k;
  const float* g1 = one.s->post_gain_out;
  for (int k = 2; k < 160; ++k) EXPECT_GT(g1[k], 0.99f) << k;
  // Bin 0 weighs no band and bin 1 gives band 0 only part of its weight.
  EXPECT_NEAR(g1[0], kDefaultFloor, 1e-6f);
  EXPECT_NEAR(g1[1], kDefaultFloor + (1.0f - kDefaultFloor) * 0.4513f, 1e-3f);
}

// The decay words shape the floor: ramps over bins 10-16, 45-55, 91-109;
// out-of-range values saturate instead of wrapping into negative floors.
TEST_F(PostFilter, DecayParametersShapeTheFloor) {
  struct Case {
    int type;
    float value;
    float word;  // the stored Q15 word
  };
  const Case cases[] = {{1, 0.1f, 3276.0f}, {0, 2.0f, 32767.0f}, {2, 1e9f, 32767.0f}, {3, 0.5f, 16383.0f}};
  std::mt19937 rng(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    State st(16000, &mask_zero);
    CaptureStdout();
    dnn_ns_set_param(st.s.get(), 16000, c.type, c.value);
    EXPECT_EQ(GetCapturedStdout(), "");
    Vec out(322);
    ASSERT_EQ(st.run(16000, white(rng, 161), Vec(322, 0.0f), out), 1);
    float d[4] = {kDefaultFloor, kDefaultFloor, kDefaultFloor, kDefaultFloor};
    d[c.type] = c.word / 32768.0f;
    // Expected floor walk: constant between the ramps, linear across them.
    float x = d[0];
    const int first[3] = {10, 45, 91}, last[3] = {16, 55, 109};
    for (int k = 0; k < 160; ++k) {
      for (int r = 0; r < 3; ++r)
        if (k >= first[r] && k <= last[r]) x += (d[r + 1] - d[r]) / float(last[r] - first[r] + 1);
      ASSERT_NEAR(st.s->post_gain_out[k], x, 2e-5f) << k;
    }
    if (c.type == 1) {
      for (int k = 17; k <= 44; ++k) EXPECT_NEAR(st.s->post_gain_out[k], 3276.0f / 32768.0f, 1e-6f);
    }
  }
}

TEST_F(PostFilter, ParameterLogLines) {
  State st(16000);
  struct Case {
    int type;
    const char* line;
  };
  const Case cases[] = {
      {4, "NS_NOISE_SENSITIVITY_LB: 0.500000\n"},
      {5, "NS_NOISE_SENSITIVITY_HB: 0.500000\n"},
      {6, "NS_POST_NOISE_SENSITIVITY_LB: 0.500000\n"},
      {7, "NS_POST_NOISE_SENSITIVITY_HB: 0.500000\n"},
      {9, "Error, Qorvak_NS_set_dnn_param set unknow param!\n"},
      {-1, "Error, Qorvak_NS_set_dnn_param set unknow param!\n"},
  };
  for (const Case& c : cases) {
    CaptureStdout();
    dnn_ns_set_param(st.s.get(), 16000, c.type, 0.5f);
    EXPECT_EQ(GetCapturedStdout(), std::string("QORVAK_NS_FRONT: ") + c.line);
  }
  EXPECT_EQ(st.s->post.sens_lb, 8191);
  EXPECT_EQ(st.s->post.post_sens_hb, 8191);
  dnn_ns_set_param(st.s.get(), 16000, 6, 5.0f);  // saturates
  EXPECT_EQ(st.s->post.post_sens_lb, 32767);
}

// At 32 and 48 kHz white noise gives finite gains that ramp linearly from
// the top of the low band through every high band, before and after the
// tracker's warm-up.
TEST_F(PostFilter, HighBandRampsAreFiniteAndContinuous) {
  for (const int rate : {32000, 48000}) {
    SCOPED_TRACE(rate);
    State st(rate);
    const int bins = rate / 100 + 1, hop = rate / 100;
    std::mt19937 rng(rate);
    Vec out(2 * size_t(bins));
    for (int f = 0; f < 260; ++f) {
      const float level = f % 50 < 25 ? 1000.0f : 30.0f;  // noise level steps
      ASSERT_EQ(st.run(rate, white(rng, bins, level), Vec(2 * size_t(bins), 0.0f), out), 1);
      const float* g = st.s->post_gain_out;
      ASSERT_TRUE(all_finite(g, hop)) << f;
      for (int k = 0; k < hop; ++k) {
        ASSERT_GE(g[k], 0.0f) << f << " " << k;
        ASSERT_LE(g[k], 1.001f) << f << " " << k;
      }
      ASSERT_NEAR(g[160], 0.5f * (g[158] + g[159]), 1e-6f);
      // Within a band the gain steps evenly, and the first bin of the next
      // band continues that band's ramp.
      for (int start = 160; start < hop;) {
        const int width = start < 320 ? 5 : 20;
        const float step = g[start + 1] - g[start];
        for (int k = start + 1; k <= start + width && k < hop; ++k)
          ASSERT_NEAR(g[k] - g[k - 1], step, 2e-5f) << f << " " << k;
        start += width;
      }
    }
    EXPECT_EQ(st.s->post.warmup, 200);
  }
}

}  // namespace
