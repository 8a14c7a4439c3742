/*
 * Checks the FFT and STFT exports against slow direct sums, spectra known in advance and window
 * values read from the state itself. Seeded noise supplies the input, and the naive transforms
 * work in double precision so that their own error stays far below the tolerances. The STFT tests
 * own their state through StftPtr and feed it one hop at a time, analysis before synthesis, since
 * both directions carry data from frame to frame. The refusal tests fill outputs with a marker
 * value or compare the state byte by byte, then look for an error line in the captured log.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "log_capture.h"
#include "qorvak_fft.h"

namespace {

// Powers of two (512, 1024) and lengths with factors 3 or 5, such as 960 = 64 x 15. All are
// multiples of 8, so n / 2 and n / 8 below are exact.
const int kSizes[] = {160, 320, 512, 640, 960, 1024, 1536};

// The generator is seeded explicitly, so a failing case sees the same samples on the next run.
std::vector<float> noise(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

// n/2 + 1 interleaved bins of the unscaled DFT, in double precision.
std::vector<double> naive_dft(const std::vector<float>& x) {
  const int n = static_cast<int>(x.size());
  std::vector<double> out(n + 2);
  // Real input makes the upper half of the spectrum the conjugate of the lower, so bins 0 to n/2
  // hold everything: n + 2 values.
  for (int k = 0; k <= n / 2; ++k) {
    double re = 0.0, im = 0.0;
    for (int t = 0; t < n; ++t) {
      // Taking k * t modulo n keeps the angle within one turn, where sine and cosine lose no
      // accuracy to a large argument. With n = 8, k = 3, t = 5 the product 15 becomes 7. For n =
      // 1536 the product stays below 1.2 million, well inside an int.
      const double a = -2.0 * std::numbers::pi * static_cast<double>((k * t) % n) / n;
      re += x[t] * std::cos(a);
      im += x[t] * std::sin(a);
    }
    out[2 * k] = re;
    out[2 * k + 1] = im;
  }
  return out;
}

// Real inverse with the 1/n scale; imaginary parts of bins 0 and n/2 unused.
std::vector<double> naive_idft(const std::vector<float>& bins, int n) {
  std::vector<double> out(n);
  for (int t = 0; t < n; ++t) {
    // bins[n] is the real part of bin n/2, whose cosine is +1 at even t and -1 at odd t.
    double sum = bins[0] + ((t % 2 == 0) ? bins[n] : -bins[n]);
    for (int k = 1; k < n / 2; ++k) {
      const double a = 2.0 * std::numbers::pi * static_cast<double>((k * t) % n) / n;
      // Doubled because each of these bins also stands for its conjugate mirror n - k.
      sum += 2.0 * (bins[2 * k] * std::cos(a) - bins[2 * k + 1] * std::sin(a));
    }
    out[t] = sum / n;
  }
  return out;
}

// Root of the error energy over the energy of the expected values, so one limit suits every
// length. The expected values must not all be zero, or this divides by zero.
template <class T>
double relative_error(const float* got, const std::vector<T>& want) {
  double err = 0.0, ref = 0.0;
  for (size_t i = 0; i < want.size(); ++i) {
    const double d = got[i] - static_cast<double>(want[i]);
    err += d * d;
    ref += static_cast<double>(want[i]) * want[i];
  }
  return std::sqrt(err / ref);
}

// Tests each direction on its own against the naive sums before the round trip, since two matching
// mistakes could cancel there.
TEST(QorvakFft, MatchesDoublePrecisionDftForEverySize) {
  for (int n : kSizes) {
    SCOPED_TRACE("n = " + std::to_string(n));
    const std::vector<float> x = noise(n, n);
    std::vector<float> spec(n + 2), back(n);
    qorvak_fft(x.data(), n, spec.data());
    EXPECT_LT(relative_error(spec.data(), naive_dft(x)), 1e-6);

    // Random bins rather than a real signal's spectrum: bins 0 and n/2 carry imaginary parts too,
    // which naive_idft leaves out.
    std::vector<float> bins = noise(n + 2, 2 * n);
    qorvak_ifft(bins.data(), n, back.data());
    EXPECT_LT(relative_error(back.data(), naive_idft(bins, n)), 1e-6);

    // The forward transform is unscaled and the inverse divides by n, so together they return the
    // input.
    qorvak_ifft(spec.data(), n, back.data());
    EXPECT_LT(relative_error(back.data(), x), 1e-6);
  }
}

// A unit impulse at sample 0 puts exactly 1 in every bin, and a constant puts n in bin 0 and
// exactly 0 elsewhere; no rounding residue is accepted for these two.
TEST(QorvakFft, ImpulseAndConstantGiveExactBins) {
  for (int n : kSizes) {
    SCOPED_TRACE("n = " + std::to_string(n));
    std::vector<float> x(n, 0.0f), spec(n + 2);
    x[0] = 1.0f;
    qorvak_fft(x.data(), n, spec.data());
    for (int k = 0; k <= n / 2; ++k) {
      ASSERT_EQ(spec[2 * k], 1.0f) << "bin " << k;
      ASSERT_EQ(spec[2 * k + 1], 0.0f) << "bin " << k;
    }
    std::fill(x.begin(), x.end(), 1.0f);
    qorvak_fft(x.data(), n, spec.data());
    EXPECT_EQ(spec[0], static_cast<float>(n));
    for (int i = 1; i < n + 2; ++i) ASSERT_EQ(spec[i], 0.0f) << "value " << i;

    // Stays between 0 and n/2, so the cosine's energy splits evenly with its mirror and the bin
    // reads n/2. For n = 160 this is bin 23 with value 80.
    const int bin = n / 8 + 3;
    for (int t = 0; t < n; ++t) {
      x[t] = static_cast<float>(std::cos(2.0 * std::numbers::pi * bin * t / n));
    }
    qorvak_fft(x.data(), n, spec.data());
    for (int k = 0; k <= n / 2; ++k) {
      const float want = k == bin ? n / 2.0f : 0.0f;
      // Needs a tolerance, unlike the cases above, because the cosine samples are already rounded
      // to float.
      ASSERT_NEAR(spec[2 * k], want, 2e-4f) << "bin " << k;
      ASSERT_NEAR(spec[2 * k + 1], 0.0f, 2e-4f) << "bin " << k;
    }
  }
}

TEST(QorvakFft, InverseIgnoresImaginaryPartsOfDcAndNyquist) {
  for (int n : kSizes) {
    SCOPED_TRACE("n = " + std::to_string(n));
    std::vector<float> bins = noise(n + 2, 5 * n), a(n), b(n);
    qorvak_ifft(bins.data(), n, a.data());
    // These two slots are the imaginary parts of bins 0 and n/2. The results must match exactly,
    // so even a small influence shows.
    bins[1] = 123.0f;
    bins[n + 1] = -77.0f;
    qorvak_ifft(bins.data(), n, b.data());
    EXPECT_EQ(a, b);
  }
}

TEST(QorvakFft, UnsupportedSizesLeaveOutputAloneAndLogError) {
  for (int n : {0, -160, 2, 161, 256, 480, 1535, 2048, 4096}) {
    SCOPED_TRACE("n = " + std::to_string(n));
    LogCapture log;
    // Sized for the largest n in the list, so a length accepted by mistake would still stay inside
    // the buffers. The 7s reveal any write to the output.
    std::vector<float> in(4096 + 2, 1.0f), out(4096 + 2, 7.0f);
    qorvak_fft(in.data(), n, out.data());
    qorvak_ifft(in.data(), n, out.data());
    for (float v : out) ASSERT_EQ(v, 7.0f);
    EXPECT_TRUE(log.has("[ERROR]")) << log.text();
  }
}

// ---- STFT ---------------------------------------------------------------------

struct StftDeleter {
  // Runs at scope end, also when an ASSERT returns early from a test.
  void operator()(StftState* s) const { qorvak_stft_release(s); }
};
using StftPtr = std::unique_ptr<StftState, StftDeleter>;

// Null means only that creation failed. A refused init still gives an object, so tests of refusals
// have to look at its contents.
StftPtr make_stft(int n, int type, int hop) {
  StftPtr s(qorvak_stft_create());
  if (s) qorvak_stft_init(s.get(), n, type, hop);
  return s;
}

// With a null state the calls return without touching count, which keeps its -1. A state that was
// never set up behaves differently: it reports 0.
TEST(Stft, CreateGivesZeroedObjectAndNullIsIgnored) {
  StftPtr s(qorvak_stft_create());
  ASSERT_NE(s, nullptr);
  StftState zero{};
  EXPECT_EQ(std::memcmp(s.get(), &zero, sizeof zero), 0);
  qorvak_stft_init(nullptr, 320, 1, 160);
  qorvak_stft_release(nullptr);
  float buf[322] = {};
  int count = -1;
  qorvak_time_to_frequency(nullptr, buf, 160, buf, &count);
  qorvak_frequency_to_time(nullptr, buf, 0, buf, &count);
  EXPECT_EQ(count, -1);
}

// The angle is a = 2 pi i / 319 for 320 points, so both end points get the edge value. Index 160
// gives about 3.151, just past pi, hence the wider tolerance there.
TEST(Stft, WindowsAreSymmetricOverNMinusOne) {
  struct Case {
    int type;
    float mid;   // near the centre (a close to pi)
    float edge;  // a = 0 and a = 2 pi
  } cases[] = {{0, 1.0f, 0.0f}, {1, 1.0f, 0.0f}, {2, 1.0f, 0.08f}, {3, 1.0f, 0.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.type));
    StftPtr s = make_stft(320, c.type, 160);
    ASSERT_NE(s, nullptr);
    EXPECT_NEAR(s->window[0], c.edge, 1e-6f);
    EXPECT_NEAR(s->window[319], c.edge, 1e-6f);
    EXPECT_NEAR(s->window[160], c.mid, 1e-3f);
    for (int i = 0; i < 320; ++i) ASSERT_NEAR(s->window[i], s->window[319 - i], 1e-6f) << i;
    // The array has room for the largest transform; the part beyond the chosen size must be zero.
    for (int i = 320; i < QORVAK_FFT_MAX_SIZE; ++i) ASSERT_EQ(s->window[i], 0.0f);
  }
  // Asks for exact zeros at the ends, where a tiny rounding residue would have passed the
  // tolerance above.
  StftPtr sqrt_hann = make_stft(320, 1, 160);
  EXPECT_EQ(sqrt_hann->window[0], 0.0f);
  EXPECT_EQ(sqrt_hann->window[319], 0.0f);
}

// The message goes to standard output, not the log, so capture starts before init. An unknown type
// is not a refusal: the state works and reports 322 values, but its window is all zero.
TEST(Stft, UnknownWindowTypePrintsErrorAndGivesZeroSpectra) {
  testing::internal::CaptureStdout();
  StftPtr s = make_stft(320, 7, 160);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "error: unknown window type!!!!\n");
  ASSERT_NE(s, nullptr);
  const std::vector<float> x = noise(160, 1);
  std::vector<float> spec(322, 5.0f);
  int count = 0;
  qorvak_time_to_frequency(s.get(), x.data(), 160, spec.data(), &count);
  EXPECT_EQ(count, 322);
  for (float v : spec) ASSERT_EQ(v, 0.0f);
}

TEST(Stft, FirstAnalysisFrameIsZerosThenSamples) {
  StftPtr s = make_stft(320, 1, 160);
  const std::vector<float> x = noise(160, 2);
  std::vector<float> spec(322), want(322), frame(320, 0.0f);
  int count = 0;
  qorvak_time_to_frequency(s.get(), x.data(), 160, spec.data(), &count);
  EXPECT_EQ(count, 322);
  // The 160 new samples fill the second half of the frame behind 160 zeros of empty history, so
  // they meet the window's second half.
  for (int i = 0; i < 160; ++i) frame[160 + i] = x[i] * s->window[160 + i];
  qorvak_fft(frame.data(), 320, want.data());
  EXPECT_EQ(spec, want);
}

TEST(Stft, FirstSynthesisFrameIsInverseWithoutOverlap) {
  StftPtr s = make_stft(320, 1, 160);
  const std::vector<float> bins = noise(322, 3);
  std::vector<float> out(160), work(320);
  int count = 0;
  qorvak_frequency_to_time(s.get(), bins.data(), 0, out.data(), &count);
  EXPECT_EQ(count, 160);
  qorvak_ifft(bins.data(), 320, work.data());
  // Nothing has been left over from an earlier frame, so the first output is the front half of the
  // inverse times the window alone.
  for (int i = 0; i < 160; ++i) ASSERT_EQ(out[i], work[i] * s->window[i]) << i;
}

// Analysis then synthesis with an unchanged spectrum gives the input
// delayed by one hop, scaled by w[i]^2 + w[i+hop]^2 for the square-root Hann
// window (also the synthesis window) and by w[i] + w[i+hop] for the others.
TEST(Stft, RoundTripIsDelayedInputTimesWindowOverlap) {
  for (int n : kSizes) {
    for (int type = 0; type <= 3; ++type) {
      SCOPED_TRACE("n = " + std::to_string(n) + ", type " + std::to_string(type));
      const int hop = n / 2;
      StftPtr s = make_stft(n, type, hop);
      ASSERT_NE(s, nullptr);
      const int frames = 6;
      const std::vector<float> x = noise(hop * frames, n + type);
      std::vector<float> spec(n + 2), out(hop * frames);
      for (int f = 0; f < frames; ++f) {
        int count = 0;
        qorvak_time_to_frequency(s.get(), x.data() + f * hop, hop, spec.data(), &count);
        ASSERT_EQ(count, n + 2);
        qorvak_frequency_to_time(s.get(), spec.data(), 0, out.data() + f * hop, &count);
        ASSERT_EQ(count, hop);
      }
      const float* w = s->window;
      // Starts at frame 1 because output lags by one hop: with hop 160, out[160] is compared with
      // x[0]. Frame 0's output comes from the empty history.
      for (int f = 1; f < frames; ++f) {
        for (int i = 0; i < hop; ++i) {
          const float gain =
              type == 1 ? w[i] * w[i] + w[i + hop] * w[i + hop] : w[i] + w[i + hop];
          const float want = x[(f - 1) * hop + i] * gain;
          ASSERT_NEAR(out[f * hop + i], want, 2e-6f) << "frame " << f << ", sample " << i;
        }
      }
    }
  }
}

// Refused set-ups leave the object as it was (a fresh one stays unusable).
TEST(Stft, InitRefusesUnsupportedSizesAndHops) {
  // Unsupported lengths, then hops that fail for a valid length: 161 is just over half of 320, and
  // 0 and -4 are not positive.
  struct Case {
    int fft_size, hop;
  } cases[] = {{0, 0}, {256, 128}, {2048, 1024}, {1537, 768}, {320, 161}, {320, 0}, {1536, -4}};
  StftPtr s = make_stft(320, 1, 160);
  const std::vector<float> x = noise(160, 4);
  std::vector<float> spec(322);
  // Puts real samples into the history first, so the byte comparison would notice a refusal that
  // cleared it. A null count pointer is accepted.
  qorvak_time_to_frequency(s.get(), x.data(), 160, spec.data(), nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fft_size << " / " << c.hop);
    auto before = std::make_unique<StftState>(*s);
    LogCapture log;
    qorvak_stft_init(s.get(), c.fft_size, 1, c.hop);
    EXPECT_EQ(std::memcmp(before.get(), s.get(), sizeof(StftState)), 0);
    EXPECT_TRUE(log.has("[ERROR]")) << log.text();

    // A new object whose only init was refused must report 0 and write nothing. Count is set to -1
    // before each call, so the 0 has to come from the call.
    StftPtr fresh(qorvak_stft_create());
    qorvak_stft_init(fresh.get(), c.fft_size, 1, c.hop);
    std::vector<float> out(QORVAK_FFT_MAX_SIZE + 2, 9.0f);
    int count = -1;
    qorvak_time_to_frequency(fresh.get(), x.data(), 160, out.data(), &count);
    EXPECT_EQ(count, 0);
    count = -1;
    qorvak_frequency_to_time(fresh.get(), spec.data(), 0, out.data(), &count);
    EXPECT_EQ(count, 0);
    for (float v : out) ASSERT_EQ(v, 9.0f);
  }
}

// The history holds 2 x count samples: larger counts would write past it.
TEST(Stft, AnalysisRefusesCountsBeyondItsHistory) {
  // Begins one past the limit. The input holds the maximum size, so even the largest count here
  // would not read beyond it.
  for (int count : {QORVAK_FFT_MAX_SIZE / 2 + 1, QORVAK_FFT_MAX_SIZE, -1}) {
    SCOPED_TRACE("count " + std::to_string(count));
    StftPtr s = make_stft(1536, 1, 768);
    auto before = std::make_unique<StftState>(*s);
    std::vector<float> x(QORVAK_FFT_MAX_SIZE, 1.0f), spec(1538, 9.0f);
    LogCapture log;
    int out_count = -1;
    qorvak_time_to_frequency(s.get(), x.data(), count, spec.data(), &out_count);
    EXPECT_EQ(out_count, 0);
    for (float v : spec) ASSERT_EQ(v, 9.0f);
    EXPECT_EQ(std::memcmp(before.get(), s.get(), sizeof(StftState)), 0);
    EXPECT_TRUE(log.has("[ERROR]")) << log.text();
  }
  // The largest allowed count still works.
  StftPtr s = make_stft(1536, 1, 768);
  std::vector<float> x(768, 1.0f), spec(1538);
  int out_count = 0;
  qorvak_time_to_frequency(s.get(), x.data(), 768, spec.data(), &out_count);
  EXPECT_EQ(out_count, 1538);
}

}  // namespace
