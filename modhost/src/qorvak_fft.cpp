// Real FFT, its inverse and the STFT objects of the module host.
//
// The transform is a complex mixed-radix decimation-in-time FFT with one
// fixed radix plan per size, fed the real input with zero imaginary parts.
// Twiddles and butterfly constants are single-precision values derived from
// pi as the float 3.1415927.
//
// Memory order: the first passes, whose sub-transforms are short and many,
// run in autosort order (value k of sub-transform b at b + blocks*k), so
// each butterfly position is a unit-stride run over the sub-transforms. The
// partial transforms are then put in mixed-radix digit-reversed order and
// the remaining passes run in place order (sub-transforms as contiguous
// blocks), unit-stride over the position within a block. The arithmetic of
// every butterfly is the same as in a plain in-place transform; only where
// values are kept differs. The kernels are templates run on four float
// lanes (compiler vector extension, plain SSE) with a scalar tail.
#include "qorvak_fft.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>

#include "log.h"

#include "qk_dft_small.h"

namespace {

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
    int product = 1;
    for (int j = 0; j < s.passes; ++j) product *= s.radix[j];
    if (product != s.n || s.n > kMaxSize) return false;
  }
  return true;
}
static_assert(plans_consistent());

// Twiddles of pass j: (radix - 1) * before values.
constexpr int twiddle_count() {
  int total = 0;
  for (const RadixPlan& s : kRadixPlans) {
    int before = 1;
    for (int j = 0; j < s.passes; ++j) {
      total += (s.radix[j] - 1) * before;
      before *= s.radix[j];
    }
  }
  return total;
}
constexpr int kTwiddleTotal = twiddle_count();

constexpr int reorder_count() {
  int total = 0;
  for (const RadixPlan& s : kRadixPlans) total += s.n;
  return total;
}
constexpr int kReorderTotal = reorder_count();

// ---- lanes -----------------------------------------------------------------

using namespace qk::simd;
inline void transpose4(v4f& r0, v4f& r1, v4f& r2, v4f& r3) {
  const v4f t0 = __builtin_shuffle(r0, r1, v4i{0, 4, 1, 5});
  const v4f t1 = __builtin_shuffle(r0, r1, v4i{2, 6, 3, 7});
  const v4f t2 = __builtin_shuffle(r2, r3, v4i{0, 4, 1, 5});
  const v4f t3 = __builtin_shuffle(r2, r3, v4i{2, 6, 3, 7});
  r0 = __builtin_shuffle(t0, t2, v4i{0, 1, 4, 5});
  r1 = __builtin_shuffle(t0, t2, v4i{2, 3, 6, 7});
  r2 = __builtin_shuffle(t1, t3, v4i{0, 1, 4, 5});
  r3 = __builtin_shuffle(t1, t3, v4i{2, 3, 6, 7});
}

// Calls f.template operator()<V>(i) for i in [begin, end), four lanes at a
// time.
template <class F>
inline void for_lanes(int begin, int end, F&& f) {
  int i = begin;
  for (; i + kLanes <= end; i += kLanes) f.template operator()<v4f>(i);
  for (; i < end; ++i) f.template operator()<float>(i);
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

template <int R>
struct Dft;
template <>
struct Dft<3> {
  template <class V>
  [[gnu::always_inline]] static void run(V* r, V* i) { dft3(r, i, kC); }
};
template <>
struct Dft<4> {
  template <class V>
  [[gnu::always_inline]] static void run(V* r, V* i) { dft4(r, i); }
};
template <>
struct Dft<8> {
  template <class V>
  [[gnu::always_inline]] static void run(V* r, V* i) { dft8(r, i, kC); }
};
template <>
struct Dft<10> {
  template <class V>
  [[gnu::always_inline]] static void run(V* r, V* i) { dft10(r, i); }
};

// ---- passes ----------------------------------------------------------------

struct Soa {
  float* re;
  float* im;
};

// Butterfly j of a run reads input m at x + m*xs + j (xi null: a real
// input), writes output c at y + c*ys + j and turns input m >= 1 by twiddle
// w + (m-1)*ws (+ j when the twiddles differ per lane).
struct Step {
  const float* xr;
  const float* xi;
  ptrdiff_t xs;
  float* yr;
  float* yi;
  ptrdiff_t ys;
  const float* wr;
  const float* wi;
  ptrdiff_t ws;
};

enum class Tw { kNone, kBroadcast, kPerLane };

// Twiddles of one butterfly, as loaded or broadcast once per run.
template <int R>
struct Twiddles {
  float re[R], im[R];
};

template <int R, class V, Tw kTw, bool kReal>
[[gnu::always_inline]] inline void butterfly(const Step& s, const Twiddles<R>& w, ptrdiff_t j) {
  V re[R], im[R];
  #pragma GCC unroll 16
  for (int m = 0; m < R; ++m) {
    re[m] = load<V>(s.xr + m * s.xs + j);
    im[m] = kReal ? splat<V>(0.0f) : load<V>(s.xi + m * s.xs + j);
  }
  if constexpr (kTw != Tw::kNone) {
    #pragma GCC unroll 16
    for (int m = 1; m < R; ++m) {
      const ptrdiff_t t = (m - 1) * s.ws;
      V wr, wi;
      if constexpr (kTw == Tw::kPerLane) {
        wr = load<V>(s.wr + t + j);
        wi = load<V>(s.wi + t + j);
      } else {
        wr = splat<V>(w.re[m]);
        wi = splat<V>(w.im[m]);
      }
      const V a = re[m];
      re[m] = a * wr - im[m] * wi;
      im[m] = a * wi + im[m] * wr;
    }
  }
  Dft<R>::run(re, im);
  #pragma GCC unroll 16
  for (int c = 0; c < R; ++c) {
    store(s.yr + c * s.ys + j, re[c]);
    store(s.yi + c * s.ys + j, im[c]);
  }
}

template <int R, Tw kTw, bool kReal>
void butterflies(const Step& step, ptrdiff_t len) {
  // Local copies: the stores of the run cannot alias them, so broadcast
  // twiddles stay in registers.
  const Step s = step;
  Twiddles<R> w{};
  if constexpr (kTw == Tw::kBroadcast) {
    for (int m = 1; m < R; ++m) {
      w.re[m] = s.wr[(m - 1) * s.ws];
      w.im[m] = s.wi[(m - 1) * s.ws];
    }
  }
  ptrdiff_t j = 0;
  for (; j + kLanes <= len; j += kLanes) butterfly<R, v4f, kTw, kReal>(s, w, j);
  for (; j < len; ++j) butterfly<R, float, kTw, kReal>(s, w, j);
}

template <int R>
void butterflies(Tw tw, const Step& s, ptrdiff_t len) {
  if (s.xi == nullptr) {
    butterflies<R, Tw::kNone, true>(s, len);  // only the first pass reads the input
    return;
  }
  switch (tw) {
    case Tw::kNone:
      butterflies<R, Tw::kNone, false>(s, len);
      break;
    case Tw::kBroadcast:
      butterflies<R, Tw::kBroadcast, false>(s, len);
      break;
    case Tw::kPerLane:
      butterflies<R, Tw::kPerLane, false>(s, len);
      break;
  }
}

void butterflies(int radix, Tw tw, const Step& s, ptrdiff_t len) {
  switch (radix) {
    case 3:
      butterflies<3>(tw, s, len);
      break;
    case 4:
      butterflies<4>(tw, s, len);
      break;
    case 8:
      butterflies<8>(tw, s, len);
      break;
    case 10:
      butterflies<10>(tw, s, len);
      break;
  }
}

struct Pass {
  int radix;
  int before;  // product of the radices of the earlier passes
  int count;   // n / (before * radix): sub-transforms after the pass
  int tw;      // offset of e^(-2 pi i m q / (before*radix)), m >= 1, q < before
};

struct Plan {
  int n;
  int passes;
  Pass pass[kMaxPasses];
  int autosort;  // passes run before the digit reversal
  int blocks;    // sub-transforms at the digit reversal
  int reorder;   // offset of the destination block of each of them
};

struct Tables {
  Plan plan[kPlanCount];
  float tw_re[kTwiddleTotal];
  float tw_im[kTwiddleTotal];
  uint16_t reorder[kReorderTotal];
};
static_assert(kMaxSize <= UINT16_MAX);

void build(Tables& t) {
  int tw = 0, reorder = 0;
  for (int p = 0; p < kPlanCount; ++p) {
    const RadixPlan& shape = kRadixPlans[p];
    Plan& plan = t.plan[p];
    plan.n = shape.n;
    plan.passes = shape.passes;
    int before = 1;
    for (int j = 0; j < shape.passes; ++j) {
      const int r = shape.radix[j];
      plan.pass[j] = {r, before, shape.n / (before * r), tw};
      for (int m = 1; m < r; ++m) {
        for (int q = 0; q < before; ++q) {
          const float a =
              -2.0f * kPi * static_cast<float>(m * q) / static_cast<float>(before * r);
          t.tw_re[tw] = std::cos(a);
          t.tw_im[tw] = std::sin(a);
          ++tw;
        }
      }
      before *= r;
    }
    // Autosort while its runs (count) are longer than in-place runs
    // (before) would be.
    plan.autosort = 0;
    while (plan.autosort < plan.passes &&
           plan.pass[plan.autosort].before < plan.pass[plan.autosort].count) {
      ++plan.autosort;
    }
    plan.reorder = reorder;
    plan.blocks = 0;
    if (plan.autosort < plan.passes) {
      // Sub-transform b holds inputs b + blocks*t; in place order it belongs
      // in the block whose index has b's digits (radices of the remaining
      // passes) reversed.
      const int first = plan.autosort;
      plan.blocks = shape.n / plan.pass[first].before;
      int weight[kMaxPasses] = {};
      weight[first] = 1;
      for (int j = first + 1; j < plan.passes; ++j) {
        weight[j] = weight[j - 1] * plan.pass[j - 1].radix;
      }
      for (int b = 0; b < plan.blocks; ++b) {
        int rest = b, g = 0;
        for (int j = plan.passes - 1; j >= first; --j) {
          g += (rest % plan.pass[j].radix) * weight[j];
          rest /= plan.pass[j].radix;
        }
        t.reorder[reorder + b] = static_cast<uint16_t>(g);
      }
      reorder += plan.blocks;
    }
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

const Plan* find_plan(int n) {
  for (const Plan& p : tables().plan) {
    if (p.n == n) return &p;
  }
  return nullptr;
}

// src.im null: src.re is the real input (first pass only).
void run_pass(const Tables& t, const Pass& pass, bool autosort, int n, Soa src, Soa dst) {
  const int r = pass.radix;
  const ptrdiff_t before = pass.before;
  const float* wr = t.tw_re + pass.tw;
  const float* wi = t.tw_im + pass.tw;
  if (autosort) {
    const ptrdiff_t count = pass.count;
    for (ptrdiff_t q = 0; q < before; ++q) {
      const Step s{src.re + count * r * q,
                   src.im != nullptr ? src.im + count * r * q : nullptr,
                   count,
                   dst.re + count * q,
                   dst.im + count * q,
                   count * before,
                   wr + q,
                   wi + q,
                   before};
      butterflies(r, q == 0 ? Tw::kNone : Tw::kBroadcast, s, count);
    }
  } else {
    const ptrdiff_t span = before * r;
    for (ptrdiff_t base = 0; base < n; base += span) {
      const Step s{src.re + base, src.im + base, before, dst.re + base, dst.im + base,
                   before,        wr,            wi,     before};
      butterflies(r, before == 1 ? Tw::kNone : Tw::kPerLane, s, before);
    }
  }
}

void run_reorder(const Tables& t, const Plan& plan, Soa src, Soa dst) {
  const ptrdiff_t blocks = plan.blocks;
  const ptrdiff_t len = plan.n / blocks;
  const uint16_t* dest = t.reorder + plan.reorder;
  if (blocks % kLanes == 0 && len % kLanes == 0) {
    // 4 x 4 tiles: four sub-transforms by four values.
    for (const Soa part : {Soa{src.re, dst.re}, Soa{src.im, dst.im}}) {
      const float* x = part.re;
      float* y = part.im;
      for (ptrdiff_t b = 0; b < blocks; b += kLanes) {
        for (ptrdiff_t k = 0; k < len; k += kLanes) {
          v4f r0 = load<v4f>(x + b + blocks * k);
          v4f r1 = load<v4f>(x + b + blocks * (k + 1));
          v4f r2 = load<v4f>(x + b + blocks * (k + 2));
          v4f r3 = load<v4f>(x + b + blocks * (k + 3));
          transpose4(r0, r1, r2, r3);
          store(y + dest[b] * len + k, r0);
          store(y + dest[b + 1] * len + k, r1);
          store(y + dest[b + 2] * len + k, r2);
          store(y + dest[b + 3] * len + k, r3);
        }
      }
    }
    return;
  }
  for (ptrdiff_t b = 0; b < blocks; ++b) {
    float* yr = dst.re + dest[b] * len;
    float* yi = dst.im + dest[b] * len;
    for (ptrdiff_t k = 0; k < len; ++k) {
      yr[k] = src.re[b + blocks * k];
      yi[k] = src.im[b + blocks * k];
    }
  }
}

// Complex forward transform of in, with b and c as the buffers the passes
// alternate between; in is only read (in.im null: in.re is a real input;
// the first pass always runs in autosort order, since every plan's first
// radix is below its size). Returns the buffer with the result.
Soa transform(const Plan& plan, Soa in, Soa b, Soa c) {
  const Tables& t = tables();
  Soa src = in, dst = b;
  auto advance = [&] {
    src = dst;
    dst = dst.re == b.re ? c : b;
  };
  for (int j = 0; j < plan.passes; ++j) {
    if (j == plan.autosort) {
      run_reorder(t, plan, src, dst);
      advance();
    }
    run_pass(t, plan.pass[j], j < plan.autosort, plan.n, src, dst);
    advance();
  }
  return src;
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
  const Plan* plan = find_plan(n);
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
  const Plan* plan = find_plan(n);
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
