/*
 * Checks the packed real FFT against a direct double-precision DFT, signals with known spectra,
 * its own scalar path and speexdsp's transform. A spectrum of n real samples is packed into n
 * floats, the forward transform divides by n and the inverse does not scale, so one after the
 * other returns the input. The reference functions fix this layout and scaling, and
 * relative_error() reduces a comparison to one number. Plans are held by a smart pointer and made
 * anew for each length.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "qk_packedfft.h"

// speexdsp's FFT wrapper, exported only by its static archive.
extern "C" {
// Declared by hand, so the signatures must match the library: C linkage carries no types, and the
// linker would not notice a difference.
void* spx_fft_init(int size);
void spx_fft_destroy(void* table);
void spx_fft(void* table, float* in, float* out);
void spx_ifft(void* table, float* in, float* out);
}

namespace {

namespace pfft = qk::pfft;

// Lets unique_ptr free a plan through the library's own destroy function.
struct PlanDeleter {
  void operator()(pfft::Plan* p) const { pfft::destroy(p); }
};
using PlanPtr = std::unique_ptr<pfft::Plan, PlanDeleter>;

PlanPtr make_plan(int n) { return PlanPtr(pfft::init(n)); }

std::vector<float> noise(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

// Packed DFT of x divided by n, in double precision.
std::vector<double> naive_forward(const std::vector<float>& x) {
  // For n = 8 the layout is r0, r1, i1, r2, i2, r3, i3, r4. Bins 0 and n / 2 of a real signal have
  // no imaginary part, which is why n floats are enough.
  const int n = static_cast<int>(x.size());
  std::vector<double> out(n);
  for (int k = 0; k <= n / 2; ++k) {
    double re = 0.0, im = 0.0;
    for (int t = 0; t < n; ++t) {
      // Reducing k * t modulo n first keeps the angle within one turn, so sine and cosine lose no
      // precision at large products.
      const double a = -2.0 * std::numbers::pi * static_cast<double>((int64_t{k} * t) % n) / n;
      re += x[t] * std::cos(a);
      im += x[t] * std::sin(a);
    }
    re /= n;
    im /= n;
    if (k == 0) {
      out[0] = re;
    } else if (k == n / 2) {
      out[n - 1] = re;
    } else {
      out[2 * k - 1] = re;
      out[2 * k] = im;
    }
  }
  return out;
}

// Unnormalised inverse of a packed spectrum, in double precision.
std::vector<double> naive_inverse(const std::vector<float>& packed) {
  const int n = static_cast<int>(packed.size());
  std::vector<double> out(n);
  for (int t = 0; t < n; ++t) {
    // Bin n / 2 alternates in sign from sample to sample. For n = 2 the loop below does not run,
    // and this line is the whole sum.
    double sum = packed[0] + ((t % 2 == 0) ? packed[n - 1] : -packed[n - 1]);
    for (int k = 1; k < n / 2; ++k) {
      const double a = 2.0 * std::numbers::pi * static_cast<double>((int64_t{k} * t) % n) / n;
      // Bins k and n - k are conjugates, so the pair adds twice the real part of one of them.
      sum += 2.0 * (packed[2 * k - 1] * std::cos(a) - packed[2 * k] * std::sin(a));
    }
    out[t] = sum;
  }
  return out;
}

// ||got - want|| / ||want||
template <class T>
double relative_error(const std::vector<float>& got, const std::vector<T>& want) {
  // The reference must not be all zeros, or the division below has no meaning; got must be at
  // least as long as want.
  double err = 0.0, ref = 0.0;
  for (size_t i = 0; i < want.size(); ++i) {
    const double d = got[i] - static_cast<double>(want[i]);
    err += d * d;
    ref += static_cast<double>(want[i]) * want[i];
  }
  return std::sqrt(err / ref);
}

// Lengths the system uses, plus every radix (2, 3, 4, 5, 8, generic primes
// first or later), plans that reorder before their first pass (tiny
// lengths), reorders that cannot go by 4x4 tiles, and runs with tails
// shorter than a vector.
const int kLengths[] = {2,   4,   6,   8,   10,  12,  14,  18,  22,  30,  50,   64,   128,
                        160, 192, 240, 320, 462, 480, 486, 500, 640, 960, 1000, 1280, 2048,
                        2 * 97, 2 * 7 * 7 * 5, 4096};

TEST(PackedFft, MatchesDoublePrecisionDft) {
  for (int n : kLengths) {
    SCOPED_TRACE("n = " + std::to_string(n));
    PlanPtr plan = make_plan(n);
    ASSERT_NE(plan, nullptr);
    EXPECT_EQ(pfft::size(plan.get()), n);

    const std::vector<float> x = noise(n, 1000 + n);
    std::vector<float> spec(n), back(n);
    pfft::forward(plan.get(), x.data(), spec.data());
    EXPECT_LT(relative_error(spec, naive_forward(x)), 1e-6);

    // Any n floats form a valid packed spectrum, so the inverse is tested on noise of its own and
    // does not depend on the forward result.
    const std::vector<float> y = noise(n, 2000 + n);
    pfft::inverse(plan.get(), y.data(), back.data());
    EXPECT_LT(relative_error(back, naive_inverse(y)), 1e-6);

    pfft::inverse(plan.get(), spec.data(), back.data());
    EXPECT_LT(relative_error(back, x), 1e-6);
  }
}

TEST(PackedFft, ImpulseAndCosineGiveExactBins) {
  for (int n : {8, 128, 160, 320, 480, 960, 1280}) {
    SCOPED_TRACE("n = " + std::to_string(n));
    PlanPtr plan = make_plan(n);
    ASSERT_NE(plan, nullptr);
    std::vector<float> x(n, 0.0f), spec(n);
    x[0] = 1.0f;
    pfft::forward(plan.get(), x.data(), spec.data());
    for (int i = 0; i < n; ++i) {
      // r_k = 1/n, i_k = 0
      const float want = (i == 0 || i == n - 1 || i % 2 == 1) ? 1.0f / n : 0.0f;
      // The expected values scale with 1 / n, so the tolerance does too: one part in ten million
      // at any length.
      EXPECT_NEAR(spec[i], want, 1e-7f / n) << "index " << i;
    }

    // This bin lies strictly between 0 and n / 2 for each length, for example 2 of 4 at n = 8. A
    // cosine there splits evenly between bins b and n - b, so the packed real part at 2b - 1 is
    // 0.5.
    const int bin = n / 8 + 1;
    for (int t = 0; t < n; ++t) {
      x[t] = static_cast<float>(std::cos(2.0 * std::numbers::pi * bin * t / n));
    }
    pfft::forward(plan.get(), x.data(), spec.data());
    for (int i = 0; i < n; ++i) {
      const float want = (i == 2 * bin - 1) ? 0.5f : 0.0f;
      EXPECT_NEAR(spec[i], want, 2e-6f) << "index " << i;
    }
  }
}

TEST(PackedFft, InPlaceCallsGiveTheSameResult) {
  const int n = 960;
  PlanPtr plan = make_plan(n);
  ASSERT_NE(plan, nullptr);
  const std::vector<float> x = noise(n, 7);
  std::vector<float> spec(n), buf = x;
  pfft::forward(plan.get(), x.data(), spec.data());
  pfft::forward(plan.get(), buf.data(), buf.data());
  EXPECT_EQ(buf, spec);
  std::vector<float> back(n);
  pfft::inverse(plan.get(), spec.data(), back.data());
  // The buffer still holds the spectrum from the in-place forward call, so this continues the same
  // chain in place.
  pfft::inverse(plan.get(), buf.data(), buf.data());
  EXPECT_EQ(buf, back);
}

TEST(PackedFft, VectorKernelsMatchScalarReference) {
  for (int n : {30, 128, 320, 480, 960, 1280, 2 * 7 * 7 * 5}) {
    SCOPED_TRACE("n = " + std::to_string(n));
    PlanPtr vec = make_plan(n);
    PlanPtr scalar = make_plan(n);
    ASSERT_NE(vec, nullptr);
    ASSERT_NE(scalar, nullptr);
    // The switch belongs to one plan, so each path needs a plan of its own. The results are
    // compared without tolerance: both paths must round alike.
    pfft::detail::set_scalar_only(scalar.get(), true);
    const std::vector<float> x = noise(n, 3 * n);
    std::vector<float> a(n), b(n);
    pfft::forward(vec.get(), x.data(), a.data());
    pfft::forward(scalar.get(), x.data(), b.data());
    EXPECT_EQ(a, b);
    pfft::inverse(vec.get(), x.data(), a.data());
    pfft::inverse(scalar.get(), x.data(), b.data());
    EXPECT_EQ(a, b);
  }
}

TEST(PackedFft, RefusesUnsupportedLengths) {
  // Covers a negative length, zero, odd lengths and one above the maximum.
  for (int n : {-2, 0, 1, 3, 161, pfft::kMaxSize + 2}) {
    EXPECT_EQ(pfft::init(n), nullptr) << n;
  }
  EXPECT_EQ(pfft::size(nullptr), 0);
  pfft::destroy(nullptr);
  float x[4] = {1, 2, 3, 4}, y[4] = {9, 9, 9, 9};
  // With a null plan both transforms return without touching the output, so the 9 stays.
  pfft::forward(nullptr, x, y);
  pfft::inverse(nullptr, x, y);
  EXPECT_EQ(y[0], 9.0f);
}

// The same layout and scaling as speexdsp's transform, which the speech
// engines and the MDF canceller were written against.
TEST(PackedFft, MatchesSpeexdsp) {
  for (int n : {128, 160, 256, 320, 480, 640, 960, 1280, 2 * 3 * 5 * 7}) {
    SCOPED_TRACE("n = " + std::to_string(n));
    PlanPtr plan = make_plan(n);
    ASSERT_NE(plan, nullptr);
    void* table = spx_fft_init(n);
    ASSERT_NE(table, nullptr);

    std::vector<float> x = noise(n, 11 * n);
    for (int t = 0; t < n; ++t) x[t] *= 32768.0f;  // samples at 16-bit scale
    std::vector<float> ours(n), theirs(n);
    pfft::forward(plan.get(), x.data(), ours.data());
    spx_fft(table, x.data(), theirs.data());
    EXPECT_LT(relative_error(ours, theirs), 1e-6);

    // Both inverses start from speexdsp's spectrum, so forward differences do not enter the
    // comparison. The copy is needed because theirs is overwritten two lines below.
    std::vector<float> spec = theirs;
    pfft::inverse(plan.get(), spec.data(), ours.data());
    spx_ifft(table, spec.data(), theirs.data());
    EXPECT_LT(relative_error(ours, theirs), 1e-6);

    spx_fft_destroy(table);
  }
}

}  // namespace
