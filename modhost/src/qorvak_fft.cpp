// Real FFT, its inverse and the STFT objects of the module host.
//
// The transform is the shared mixed-radix complex FFT engine
// (qk_fft_engine.h) with one fixed radix plan per size, fed the real input
// with zero imaginary parts. Twiddles and butterfly constants are
// single-precision values derived from pi as the float 3.1415927.
#include "qorvak_fft.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "log.h"

#include "qk_fft_engine.h"

namespace {

using namespace qk::simd;
using qk::fft::Input;
using qk::fft::Soa;
using qk::fft::Step;
using qk::fft::Tw;

constexpr int kMaxSize = QORVAK_FFT_MAX_SIZE;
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

bool is_size(int n) { return find_plan(n) != nullptr; }

// ---- STFT ------------------------------------------------------------------

constexpr int kMaxCount = kMaxSize / 2;  // history holds 2*count samples

void fill_window(StftState* s) {
  const int n = s->fft_size;
  const float denom = static_cast<float>(n - 1);
  for (int i = 0; i < n; ++i) {
    const float a = static_cast<float>(i) * 6.2831855f / denom;
    float w;
    switch (s->window_type) {
      case 0:
        w = 0.5f - 0.5f * std::cos(a);
        break;
      case 1:
        w = std::sqrt(0.5f - 0.5f * std::cos(a));
        break;
      case 2:
        w = 0.54f - 0.46f * std::cos(a);
        break;
      case 3:
        w = 0.42f - 0.5f * std::cos(a) +
            0.08f * std::cos(static_cast<float>(i) * 12.566371f / denom);
        break;
      default:
        std::printf("error: unknown window type!!!!\n");
        return;
    }
    s->window[i] = w;
  }
}

}  // namespace

void qorvak_fft(const float* input, int n, float* spectrum) {
  const qk::fft::Plan* plan = find_plan(n);
  if (plan == nullptr) {
    log_error("qorvak_fft: unsupported size %d", n);
    return;
  }
  if (input == nullptr || spectrum == nullptr) {
    log_error("qorvak_fft: null buffer");
    return;
  }
  Work w;
  // The first pass reads the real input directly.
  const Soa x =
      transform(*plan, {const_cast<float*>(input), nullptr}, {w.br, w.bi}, {w.ar, w.ai});
  for_lanes(0, n / 2 + 1, [&]<class V>(int k) {
    interleave(spectrum + 2 * k, load<V>(x.re + k), load<V>(x.im + k));
  });
}

void qorvak_ifft(const float* spectrum, int n, float* output) {
  const qk::fft::Plan* plan = find_plan(n);
  if (plan == nullptr) {
    log_error("qorvak_ifft: unsupported size %d", n);
    return;
  }
  if (spectrum == nullptr || output == nullptr) {
    log_error("qorvak_ifft: null buffer");
    return;
  }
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
}

StftState* qorvak_stft_create(void) { return new (std::nothrow) StftState{}; }

void qorvak_stft_init(StftState* state, int fft_size, int window_type, int hop) {
  if (state == nullptr) return;
  if (!is_size(fft_size)) {
    log_error("qorvak_stft_init: unsupported fft size %d", fft_size);
    return;
  }
  // Synthesis writes overlap[i] = work[i + hop] for i < hop.
  if (hop < 1 || hop > fft_size / 2) {
    log_error("qorvak_stft_init: hop %d outside 1..%d", hop, fft_size / 2);
    return;
  }
  std::memset(state->history, 0, sizeof state->history);
  std::memset(state->window, 0, sizeof state->window);
  std::memset(state->overlap, 0, sizeof state->overlap);
  state->fft_size = fft_size;
  state->window_type = window_type;
  state->hop = hop;
  fill_window(state);
}

void qorvak_stft_release(StftState* state) { delete state; }

void qorvak_time_to_frequency(StftState* state, const float* samples, int count, float* spectrum,
                              int* out_count) {
  if (state == nullptr) return;
  const int n = state->fft_size;
  const char* fault = nullptr;
  if (!is_size(n)) {
    fault = "object not initialised";
  } else if (count < 0 || count > kMaxCount) {
    fault = "sample count out of range";
  } else if ((count > 0 && samples == nullptr) || spectrum == nullptr) {
    fault = "null buffer";
  }
  if (fault != nullptr) {
    log_error("qorvak_time_to_frequency: %s (size %d, count %d)", fault, n, count);
    if (out_count != nullptr) *out_count = 0;
    return;
  }
  std::memmove(state->history, state->history + count, sizeof(float) * count);
  if (count > 0) std::memcpy(state->history + count, samples, sizeof(float) * count);
  for (int i = 0; i < n; ++i) state->work[i] = state->history[i] * state->window[i];
  qorvak_fft(state->work, n, spectrum);
  if (out_count != nullptr) *out_count = n + 2;
}

void qorvak_frequency_to_time(StftState* state, const float* spectrum, int ignored, float* samples,
                              int* out_count) {
  if (state == nullptr) return;
  const int n = state->fft_size;
  const int hop = state->hop;
  const char* fault = nullptr;
  if (!is_size(n) || hop < 1 || hop > n / 2) {
    fault = "object not initialised";
  } else if (spectrum == nullptr || samples == nullptr) {
    fault = "null buffer";
  }
  if (fault != nullptr) {
    log_error("qorvak_frequency_to_time: %s (size %d, hop %d)", fault, n, hop);
    if (out_count != nullptr) *out_count = 0;
    return;
  }
  qorvak_ifft(spectrum, n, state->work);
  // The square-root Hann window serves as synthesis window too.
  if (state->window_type == 1) {
    for (int i = 0; i < n; ++i) state->work[i] *= state->window[i];
  }
  for (int i = 0; i < hop; ++i) {
    samples[i] = state->work[i] + state->overlap[i];
    state->overlap[i] = state->work[i + hop];
  }
  if (out_count != nullptr) *out_count = n / 2;
}
