// The mixed-radix FFT of the speech engines and the module host: the
// shared complex FFT engine (qk_fft_engine.h) with one fixed radix plan per
// length. Twiddles and butterfly constants are single-precision values
// derived from pi as the float 3.1415927.
#include "qk_mixed_radix.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qk_fft_engine.h"

namespace {

using namespace qk::simd;
using qk::fft::Input;
using qk::fft::Soa;
using qk::fft::Step;
using qk::fft::Tw;

constexpr int kMaxSize = qk::mixedradix::kMaxPoints;
constexpr int kMaxPasses = 4;
constexpr float kPi = 3.1415927f;

struct RadixPlan {
  int n;
  int passes;
  int radix[kMaxPasses];
};

constexpr RadixPlan kRadixPlans[] = {
    {160, 3, {4, 4, 10}},     {320, 3, {4, 8, 10}},     {512, 3, {8, 8, 8}},
    {640, 3, {8, 8, 10}},     {960, 4, {3, 4, 8, 10}},  {1024, 4, {4, 4, 8, 8}},
    {1536, 4, {3, 8, 8, 8}},
};
constexpr int kPlanCount = sizeof(kRadixPlans) / sizeof(kRadixPlans[0]);

constexpr bool plans_consistent() {
  for (const RadixPlan& s : kRadixPlans) {
    if (qk::fft::points_of(s.radix, s.passes) != s.n || s.n > kMaxSize) return false;
    // The first pass reads the real input, which only an autosort pass can.
    if (qk::fft::autosort_passes(s.radix, s.passes) == 0) return false;
  }
  return true;
}
static_assert(plans_consistent());

constexpr int twiddle_total() {
  int total = 0;
  for (const RadixPlan& s : kRadixPlans) total += qk::fft::twiddle_count(s.radix, s.passes);
  return total;
}

constexpr int reorder_total() {
  int total = 0;
  for (const RadixPlan& s : kRadixPlans) total += qk::fft::reorder_count(s.radix, s.passes);
  return total;
}

// ---- butterflies -----------------------------------------------------------

DftConstants make_constants() {
  const float sin72 = std::sin(2.0f * kPi / 5.0f);
  const float sin36 = std::sin(kPi / 5.0f);
  return {std::sin(2.0f * kPi / 3.0f), 1.0f / std::sqrt(2.0f), std::sqrt(5.0f) / 4.0f, sin72,
          sin72 + sin36, sin72 - sin36};
}

const DftConstants kC = make_constants();

// Good-Thomas split: 5-point transforms of inputs 0,2,4,6,8 and 5,7,9,1,3,
// then 2-point butterflies give outputs 6c mod 10 and (6c + 5) mod 10.
template <class V>
[[gnu::always_inline]] inline void dft10(V* r, V* i) {
  V pr[5] = {r[0], r[2], r[4], r[6], r[8]}, pi[5] = {i[0], i[2], i[4], i[6], i[8]};
  V qr[5] = {r[5], r[7], r[9], r[1], r[3]}, qi[5] = {i[5], i[7], i[9], i[1], i[3]};
  dft5(pr, pi, kC);
  dft5(qr, qi, kC);
  constexpr int kSum[5] = {0, 6, 2, 8, 4};
  constexpr int kDiff[5] = {5, 1, 7, 3, 9};
  #pragma GCC unroll 5
  for (int c = 0; c < 5; ++c) {
    r[kSum[c]] = pr[c] + qr[c];
    i[kSum[c]] = pi[c] + qi[c];
    r[kDiff[c]] = pr[c] - qr[c];
    i[kDiff[c]] = pi[c] - qi[c];
  }
}

struct Dft10 {
  static constexpr int kRadix = 10;
  template <class V>
  [[gnu::always_inline]] static void run(V* r, V* i) { dft10(r, i); }
};

// The butterflies of one pass run, by radix; always four lanes at a time
// (a constant, so the kernels are compiled for it alone).
struct Runs {
  void operator()(const qk::fft::Pass& pass, Tw tw, Input in, const Step& s, ptrdiff_t len,
                  bool) const {
    qk::fft::run_radix<Input::kReal, SmallDft<3, kC>, SmallDft<4, kC>, SmallDft<8, kC>, Dft10>(
        pass.radix, tw, in, s, len, true);
  }
};

// ---- plans -----------------------------------------------------------------

void single_twiddle(int p, int len, float* re, float* im) {
  const float a = -2.0f * kPi * static_cast<float>(p) / static_cast<float>(len);
  *re = std::cos(a);
  *im = std::sin(a);
}

struct Tables {
  qk::fft::Plan plan[kPlanCount];
  qk::fft::Pass pass[kPlanCount][kMaxPasses];
  float tw_re[twiddle_total()];
  float tw_im[twiddle_total()];
  int32_t reorder[reorder_total()];
};

void build(Tables& t) {
  int tw = 0, reorder = 0;
  for (int p = 0; p < kPlanCount; ++p) {
    const RadixPlan& shape = kRadixPlans[p];
    t.plan[p] = qk::fft::lay_out(shape.radix, shape.passes, single_twiddle, t.pass[p],
                                 t.tw_re + tw, t.tw_im + tw, t.reorder + reorder);
    tw += qk::fft::twiddle_count(shape.radix, shape.passes);
    reorder += qk::fft::reorder_count(shape.radix, shape.passes);
  }
}

const Tables& tables() {
  static const Tables* const t = [] {
    static Tables storage;
    build(storage);
    return &storage;
  }();
  return *t;
}

const qk::fft::Plan* find_plan(int n) {
  for (const qk::fft::Plan& p : tables().plan) {
    if (p.points == n) return &p;
  }
  return nullptr;
}

// Complex forward transform of in, with b and c as the buffers the passes
// alternate between; in is only read (in.im null: in.re is a real input).
// Returns the buffer with the result.
Soa transform(const qk::fft::Plan& plan, Soa in, Soa b, Soa c) {
  const Input input = in.im == nullptr ? Input::kReal : Input::kComplex;
  return qk::fft::transform(plan, in, input, 1.0f, b, c, Runs{});
}

template <class F>
inline void for_lanes(int begin, int end, F&& f) {
  qk::fft::for_lanes(true, begin, end, static_cast<F&&>(f));
}

// Work arrays of one transform, on the caller's stack.
struct Work {
  alignas(16) float ar[kMaxSize];
  alignas(16) float ai[kMaxSize];
  alignas(16) float br[kMaxSize];
  alignas(16) float bi[kMaxSize];
};

}  // namespace

namespace qk::mixedradix {

bool supported(int n) { return find_plan(n) != nullptr; }

bool forward(int n, const float* x_re, const float* x_im, float* y_re, float* y_im) {
  const qk::fft::Plan* plan = find_plan(n);
  if (plan == nullptr) return false;
  Work w;
  const Soa x = transform(*plan, {const_cast<float*>(x_re), const_cast<float*>(x_im)},
                          {w.br, w.bi}, {w.ar, w.ai});
  std::memcpy(y_re, x.re, sizeof(float) * n);
  std::memcpy(y_im, x.im, sizeof(float) * n);
  return true;
}

bool forward_real(const float* input, int n, float* spectrum) {
  const qk::fft::Plan* plan = find_plan(n);
  if (plan == nullptr) return false;
  Work w;
  // The first pass reads the real input directly.
  const Soa x =
      transform(*plan, {const_cast<float*>(input), nullptr}, {w.br, w.bi}, {w.ar, w.ai});
  for_lanes(0, n / 2 + 1, [&]<class V>(int k) {
    interleave(spectrum + 2 * k, load<V>(x.re + k), load<V>(x.im + k));
  });
  return true;
}

bool inverse_real(const float* spectrum, int n, float* output) {
  const qk::fft::Plan* plan = find_plan(n);
  if (plan == nullptr) return false;
  Work w;
  const float scale = static_cast<float>(n);
  const int half = n / 2;
  // Bins divided by n and conjugated.
  for_lanes(0, half + 1, [&]<class V>(int k) {
    V re, im;
    deinterleave(spectrum + 2 * k, re, im);
    store(w.ar + k, re / splat<V>(scale));
    store(w.ai + k, -im / splat<V>(scale));
  });
  // Bins 0 and n/2 are real: their imaginary parts must not leak into the
  // rounding of the other outputs.
  w.ai[0] = 0.0f;
  w.ai[half] = 0.0f;
  // Conjugate symmetry above n/2: Z[k] = conj Z[n-k].
  for_lanes(half + 1, n, [&]<class V>(int k) {
    constexpr int L = sizeof(V) / sizeof(float);
    store(w.ar + k, reversed(load<V>(w.ar + n - k - (L - 1))));
    store(w.ai + k, -reversed(load<V>(w.ai + n - k - (L - 1))));
  });
  const Soa x = transform(*plan, {w.ar, w.ai}, {w.br, w.bi}, {w.ar, w.ai});
  std::memcpy(output, x.re, sizeof(float) * n);
  return true;
}

}  // namespace qk::mixedradix
