/*
 * Subtracts an estimated echo from each microphone block by filtering the reference spectra with
 * two weight sets. The background W adapts; the foreground F is overwritten from W when W does
 * clearly better, and W is restored from F when it does clearly worse. The order inside
 * mdf_process matters: the gradient step uses the error spectrum and step sizes left by the
 * previous call, and each frame that does not reset ends by computing the step sizes for the next.
 * A diverged filter returns to its start values within the same call.
 */
#include "mdf_core.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>

#include "engine_log.h"

namespace qk::echo {

namespace {
// Applied to microphones and references alike, and undone on the output through memE.
constexpr float kPreemph = 0.9f;
constexpr float kNotchRadius = 0.982f;
}  // namespace

struct MdfFilter {
  MdfOptions opt;
  int C, K, M;
  int L, N, B;  // block length, transform length 2 L, bins L + 1
  int frame_count;
  // 0 during the start-up phase with its single broadband rate, then 1 until the next reset.
  int adapted;
  int divergence;
  // Frames for which the gradient step is still to be skipped.
  int saturation;
  float adapt_sum;
  float leak;
  float Pey, Pyy;
  // Averages and variances of the foreground-minus-background error energy, at a fast and a slower
  // rate.
  float Davg1, Davg2, Dvar1, Dvar2;
  qk::pfft::Plan* fft;
  int x_head;  // X block j lives at slot (x_head + j) % (M + 1)

  // Arrays inside one allocation.
  float* e;       // C x N
  // Previous block, then current block, of each reference.
  float* x;       // K x N
  float* input;   // C x L
  float* y;       // C x N
  // One block more than the weights have, because the gradient step runs after the newest block
  // has been stored and still needs the oldest one.
  float* X;       // (M + 1) x K x N
  float* Y;       // N
  // Error spectrum kept for the gradient step of the next frame.
  float* E;       // C x N
  float* W;       // C x M x K x N
  float* F;       // C x M x K x N
  float* PHI;     // N
  float* wtmp;    // N
  float* step;    // N: power_1 x prop spread over the packed layout
  float* power;   // B
  float* power_1; // B
  float* Rf;      // B
  float* Yf;      // B
  float* Xf;      // B
  // Slow averages of Rf and Yf, used by leak tracking.
  float* Eh;      // B
  float* Yh;      // B
  float* window;  // N
  float* prop;    // M
  float* memX;    // K
  float* memD;    // C
  float* memE;    // C
  float* notch;   // 2 C
  float* raw;     // C x L, the microphone as the filter reads it
  float* memory;
  size_t floats;
};

namespace {

// Start-up shares fall geometrically from block to block and add up to 0.8. For M = 2 the ratio is
// exp(-1.2) = 0.301, so 0.7 and 0.211 become about 0.615 and 0.185.
void init_prop(MdfFilter* f) {
  const int M = f->M;
  const float d = std::exp(-2.4f / M);
  f->prop[0] = 0.7f;
  float sum = f->prop[0];
  for (int j = 1; j < M; ++j) {
    f->prop[j] = f->prop[j - 1] * d;
    sum += f->prop[j];
  }
  for (int j = 0; j < M; ++j) f->prop[j] = f->prop[j] * 0.8f / sum;
}

// acc += a * b, bin by bin (packed layout).
inline void packed_mac(float* __restrict acc, const float* __restrict a, const float* __restrict b, int N) {
  // DC and Nyquist are real and sit alone at the two ends, so they take a plain product; the pairs
  // between them take a complex one.
  acc[0] += a[0] * b[0];
  for (int i = 1; i < N - 1; i += 2) {
    const float ar = a[i], ai = a[i + 1], br = b[i], bi = b[i + 1];
    acc[i] += ar * br - ai * bi;
    acc[i + 1] += ai * br + ar * bi;
  }
  acc[N - 1] += a[N - 1] * b[N - 1];
}

// w += s * conj(x) * e, s per packed value.
inline void packed_update(float* __restrict w, const float* __restrict s, const float* __restrict x,
                          const float* __restrict e, int N) {
  w[0] += s[0] * x[0] * e[0];
  for (int i = 1; i < N - 1; i += 2) {
    const float xr = x[i], xi = x[i + 1], er = e[i], ei = e[i + 1];
    // Both parts of a pair are scaled by s[i]; s[i + 1] is not read.
    w[i] += s[i] * (xr * er + xi * ei);
    w[i + 1] += s[i] * (xr * ei - xi * er);
  }
  w[N - 1] += s[N - 1] * x[N - 1] * e[N - 1];
}

// out[b] += |S[b]|^2 for b = 0..L.
inline void add_power(float* __restrict out, const float* __restrict S, int L) {
  const int N = 2 * L;
  out[0] += S[0] * S[0];
  // Bin b lies at 2b - 1 and 2b: with L = 160, bin 1 is at 1 and 2, bin 159 at 317 and 318,
  // Nyquist at 319.
  for (int b = 1; b < L; ++b) out[b] += S[2 * b - 1] * S[2 * b - 1] + S[2 * b] * S[2 * b];
  out[L] += S[N - 1] * S[N - 1];
}

inline float dot(const float* a, const float* b, int n) {
  float s = 0.0f;
  for (int i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

// One line per bin of a packed spectrum with a value that is not finite.
void report_nan_bins(const float* S, int L, const char* tag) {
  const int N = 2 * L;
  if (!std::isfinite(S[0])) front_log_print("ifft error: %s", tag);
  for (int b = 1; b < L; ++b)
    if (!std::isfinite(S[2 * b - 1]) || !std::isfinite(S[2 * b])) front_log_print("ifft error: %s", tag);
  if (!std::isfinite(S[N - 1])) front_log_print("ifft error: %s", tag);
}

inline float to16(float v) {
  if (!(v == v)) return 0.0f;
  v = std::clamp(v, -32768.0f, 32767.0f);
  return std::trunc(v);
}

}  // namespace

// Spreads the cost of the constraint over frames. With M = 6 the shifted schedule picks block 2 at
// count 1, block 3 at count 2, nothing besides block 0 at counts 3 and 4, and block 1 at count 5.
// The count schedule picks blocks 2, 3, 4, 5 and 1 at those counts. M = 1 returns early because
// the modulus would be zero.
bool mdf_constrains(const MdfOptions& opt, int count, int j) {
  if (j == 0) return true;
  const int M = opt.blocks;
  if (M < 2) return false;
  if (opt.schedule == ConstraintSchedule::kShiftedRotation) return (count + 2) % (M - 1) == j + 1;
  return j == 1 + count % (M - 1);
}

MdfFilter* mdf_create(const MdfOptions& opt) {
  if (opt.mics < 1 || opt.refs < 1 || opt.blocks < 1 || opt.frame < 2 || opt.frame % 2 != 0) return nullptr;
  auto* f = static_cast<MdfFilter*>(std::calloc(1, sizeof(MdfFilter)));
  if (!f) return nullptr;
  f->opt = opt;
  f->C = opt.mics;
  f->K = opt.refs;
  f->M = opt.blocks;
  f->L = opt.frame;
  f->N = 2 * opt.frame;
  f->B = opt.frame + 1;
  const size_t C = f->C, K = f->K, M = f->M;
  const size_t L = f->L, N = f->N, B = f->B;
  // This sum must match the take calls below term by term, since take checks no bounds; an array
  // added only there would run past the end. One microphone, two references, six blocks and L =
  // 160 give 16819 floats.
  f->floats = C * N + K * N + C * L + C * N + (M + 1) * K * N + N + C * N + 2 * C * M * K * N + 3 * N + 7 * B +
              N + M + K + C + C + 2 * C + C * L;
  f->memory = static_cast<float*>(std::calloc(f->floats, sizeof(float)));
  f->fft = qk::pfft::init(N);
  // The record is zeroed, so whichever of the two was not obtained is null when mdf_free gets it.
  if (!f->memory || !f->fft) {
    mdf_free(f);
    return nullptr;
  }
  float* p = f->memory;
  auto take = [&p](size_t n) {
    float* r = p;
    p += n;
    return r;
  };
  f->e = take(C * N);
  f->x = take(K * N);
  f->input = take(C * L);
  f->y = take(C * N);
  f->X = take((M + 1) * K * N);
  f->Y = take(N);
  f->E = take(C * N);
  f->W = take(C * M * K * N);
  f->F = take(C * M * K * N);
  f->PHI = take(N);
  f->wtmp = take(N);
  f->step = take(N);
  f->power = take(B);
  f->power_1 = take(B);
  f->Rf = take(B);
  f->Yf = take(B);
  f->Xf = take(B);
  f->Eh = take(B);
  f->Yh = take(B);
  f->window = take(N);
  f->prop = take(M);
  f->memX = take(K);
  f->memD = take(C);
  f->memE = take(C);
  f->notch = take(2 * C);
  f->raw = take(C * L);
  mdf_reset(f);
  return f;
}

void mdf_free(MdfFilter* f) {
  if (!f) return;
  qk::pfft::destroy(f->fft);
  std::free(f->memory);
  std::free(f);
}

void mdf_reset(MdfFilter* f) {
  const int N = f->N, B = f->B;
  // One sweep clears both weight sets, the spectra and the filter memories. Sizes, options and
  // array pointers lie outside this allocation and survive.
  std::memset(f->memory, 0, f->floats * sizeof(float));
  for (int i = 0; i < N; ++i)
    f->window[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / N));
  // The value 1 moves no weight in the first frame, because the error spectrum is still zero then.
  std::fill_n(f->power_1, B, 1.0f);
  init_prop(f);
  f->frame_count = 0;
  f->adapted = 0;
  f->divergence = 0;
  f->saturation = 0;
  f->adapt_sum = 0.0f;
  f->leak = 1.0f;
  f->Pey = f->Pyy = 1.0f;
  f->Davg1 = f->Davg2 = f->Dvar1 = f->Dvar2 = 0.0f;
  f->x_head = 0;
}

const MdfOptions& mdf_options(const MdfFilter* f) { return f->opt; }
int mdf_frame_count(const MdfFilter* f) { return f->frame_count; }
int mdf_divergence_count(const MdfFilter* f) { return f->divergence; }
int mdf_adapted(const MdfFilter* f) { return f->adapted; }
float mdf_leak(const MdfFilter* f) { return f->leak; }
// Microphone varies slowest, then block, then reference. With K = 2 and N = 320, microphone 0,
// block 2, reference 1 starts at (2 * 2 + 1) * 320 = 1600.
const float* mdf_background(const MdfFilter* f, int c, int k, int j) {
  return f->W + ((static_cast<size_t>(c) * f->M + j) * f->K + k) * f->N;
}
float* mdf_background_mut(MdfFilter* f, int c, int k, int j) {
  return f->W + ((static_cast<size_t>(c) * f->M + j) * f->K + k) * f->N;
}
float* mdf_foreground_mut(MdfFilter* f, int c, int k, int j) {
  return f->F + ((static_cast<size_t>(c) * f->M + j) * f->K + k) * f->N;
}
const float* mdf_foreground(const MdfFilter* f, int c, int k, int j) {
  return f->F + ((static_cast<size_t>(c) * f->M + j) * f->K + k) * f->N;
}

// Microphones and references are read in full before the first write to out, so out may reuse an
// input buffer.
MdfResult mdf_process(MdfFilter* f, const float* const* mic, const float* const* far, float* const* out) {
  const MdfOptions& o = f->opt;
  const int C = f->C, K = f->K, M = f->M;
  const int L = f->L, N = f->N, B = f->B;
  const size_t KN = static_cast<size_t>(K) * N;
  auto Xblk = [f, KN, N](int j, int k) { return f->X + ((f->x_head + j) % (f->M + 1)) * KN + k * N; };
  auto Wblk = [f, N](float* base, int c, int j, int k) {
    return base + ((static_cast<size_t>(c) * f->M + j) * f->K + k) * N;
  };

  f->frame_count += 1;

  // DC notch and pre-emphasis of each microphone.
  const float r = kNotchRadius;
  // Second-order recursion whose state t settles to zero for a constant input, which is how the
  // offset is removed. The poles lie close to the unit circle, so the notch stays narrow.
  const float den2 = r * r + 0.7f * (1.0f - r) * (1.0f - r);
  for (int c = 0; c < C; ++c) {
    float* raw = f->raw + c * L;
    // Kept apart from the filtered input because the clipping test further down needs the levels
    // before the notch.
    for (int i = 0; i < L; ++i) raw[i] = o.saturate16 ? to16(mic[c][i]) : mic[c][i];
    float m0 = f->notch[2 * c], m1 = f->notch[2 * c + 1], memD = f->memD[c];
    float* in = f->input + c * L;
    for (int i = 0; i < L; ++i) {
      const float v = raw[i];
      const float t = m0 + v;
      m0 = m1 + 2.0f * (r * t - v);
      m1 = v - den2 * t;
      const float notched = r * t;
      in[i] = notched - kPreemph * memD;
      memD = notched;
    }
    f->notch[2 * c] = m0;
    f->notch[2 * c + 1] = m1;
    f->memD[c] = memD;
  }

  // Reference frames, pre-emphasised, and their newest spectra.
  f->x_head = (f->x_head + M) % (M + 1);  // the oldest slot becomes block 0
  float Sxx = 0.0f;
  for (int k = 0; k < K; ++k) {
    float* xk = f->x + k * N;
    // Each transform spans the old and the new block, as overlap-save filtering requires.
    std::memcpy(xk, xk + L, L * sizeof(float));
    float mem = f->memX[k];
    for (int i = 0; i < L; ++i) {
      const float v = o.saturate16 ? to16(far[k][i]) : far[k][i];
      xk[L + i] = v - kPreemph * mem;
      mem = v;
    }
    f->memX[k] = mem;
    qk::pfft::forward(f->fft, xk, Xblk(0, k));
    Sxx += dot(xk + L, xk + L, L);
  }

  // Foreground estimate and its error.
  float Sff = 0.0f;
  for (int c = 0; c < C; ++c) {
    std::memset(f->Y, 0, N * sizeof(float));
    for (int j = 0; j < M; ++j)
      for (int k = 0; k < K; ++k) packed_mac(f->Y, Xblk(j, k), Wblk(f->F, c, j, k), N);
    float* e = f->e + c * N;
    qk::pfft::inverse(f->fft, f->Y, e);
    const float* in = f->input + c * L;
    // Only the second half of the inverse transform is free of circular wrap-around. The error
    // goes into the first half, and the foreground estimate stays in the second half, where the
    // comparison, cross-fade and restore below read it.
    for (int i = 0; i < L; ++i) e[i] = in[i] - e[L + i];
    Sff += dot(e, e, L);
  }

  // Proportional steps from the background weights.
  if (f->adapted) {
    // Once adapted, a block's share follows the size of its weights, so blocks that carry much of
    // the echo path move faster.
    float maxsum = 1.0f;
    for (int j = 0; j < M; ++j) {
      float s = 1.0f;
      if (o.flat_prop) {
        for (int p = 0; p < C * K; ++p) {
          const float* w = f->W + (static_cast<size_t>(p) * M + j) * N;
          s += dot(w, w, N);
        }
      } else {
        for (int c = 0; c < C; ++c)
          for (int k = 0; k < K; ++k) {
            const float* w = Wblk(f->W, c, j, k);
            s += dot(w, w, N);
          }
      }
      f->prop[j] = std::sqrt(s);
      maxsum = std::max(maxsum, f->prop[j]);
    }
    float propsum = 1.0f;
    for (int j = 0; j < M; ++j) {
      // A tenth of the largest value lets blocks with small weights keep adapting. Sizes 3 and 1
      // become 3.3 and 1.3, propsum is 5.6, and the shares are about 0.583 and 0.230; the total
      // stays below 0.99.
      f->prop[j] += 0.1f * maxsum;
      propsum += f->prop[j];
    }
    for (int j = 0; j < M; ++j) f->prop[j] = 0.99f * f->prop[j] / propsum;
  }

  // Gradient step on the background, with the error spectrum of the
  // previous frame against the reference spectra that produced it.
  if (f->saturation == 0) {
    // The ring has already advanced, so the spectrum that weight block j met in the previous frame
    // is now block j + 1. Using block j would pair the old error with the wrong reference.
    for (int j = M - 1; j >= 0; --j) {
      const float p = f->prop[j];
      // Copies each bin's step to both values of its pair, to fit the packed layout.
      f->step[0] = f->power_1[0] * p;
      for (int b = 1; b < L; ++b) f->step[2 * b - 1] = f->step[2 * b] = f->power_1[b] * p;
      f->step[N - 1] = f->power_1[L] * p;
      for (int c = 0; c < C; ++c)
        for (int k = 0; k < K; ++k) packed_update(Wblk(f->W, c, j, k), f->step, Xblk(j + 1, k), f->E + c * N, N);
    }
  } else {
    f->saturation -= 1;
  }

  // Causality constraint of this frame's blocks.
  for (int j = 0; j < M; ++j) {
    if (!mdf_constrains(o, f->frame_count, j)) continue;
    for (int c = 0; c < C; ++c)
      for (int k = 0; k < K; ++k) {
        // Zeroing the second half in the time domain keeps the block an L-tap filter; without
        // this, circular wrap-around would build up in the weights. Inverse then forward leaves
        // the scale unchanged.
        float* w = Wblk(f->W, c, j, k);
        qk::pfft::inverse(f->fft, w, f->wtmp);
        std::memset(f->wtmp + L, 0, L * sizeof(float));
        qk::pfft::forward(f->fft, f->wtmp, w);
      }
  }

  std::memset(f->Rf, 0, B * sizeof(float));
  std::memset(f->Yf, 0, B * sizeof(float));
  std::memset(f->Xf, 0, B * sizeof(float));

  // Background estimate; Dbf measures how far the two estimates differ.
  float Dbf = 0.0f, See = 0.0f;
  for (int c = 0; c < C; ++c) {
    std::memset(f->Y, 0, N * sizeof(float));
    for (int j = 0; j < M; ++j)
      for (int k = 0; k < K; ++k) packed_mac(f->Y, Xblk(j, k), Wblk(f->W, c, j, k), N);
    if (o.nan_tag) report_nan_bins(f->Y, L, o.nan_tag);
    float* e = f->e + c * N;
    float* y = f->y + c * N;
    qk::pfft::inverse(f->fft, f->Y, y);
    // The first half of e is borrowed for the difference between the two estimates. The foreground
    // error it held is already summed in Sff, and the background error replaces it right after.
    for (int i = 0; i < L; ++i) e[i] = e[L + i] - y[L + i];
    // The 10 per microphone keeps Dbf above zero when both weight sets are equal.
    Dbf += 10.0f + dot(e, e, L);
    const float* in = f->input + c * L;
    for (int i = 0; i < L; ++i) e[i] = in[i] - y[L + i];
    See += dot(e, e, L);
  }

  // Foreground/background decision.
  const float D = Sff - See;
  f->Davg1 = 0.6f * f->Davg1 + 0.4f * D;
  f->Davg2 = 0.85f * f->Davg2 + 0.15f * D;
  // The variance factors are the squares of those of the averages: 0.36 and 0.16 from 0.6 and 0.4,
  // 0.7225 and 0.0225 from 0.85 and 0.15. That makes a squared average comparable with its
  // variance.
  f->Dvar1 = 0.36f * f->Dvar1 + 0.16f * Sff * Dbf;
  f->Dvar2 = 0.7225f * f->Dvar2 + 0.0225f * Sff * Dbf;
  const size_t wsize = static_cast<size_t>(C) * M * K * N;
  // D * |D| compares squares without losing the sign. Sff = 1000, See = 800 and Dbf = 30 give
  // 40000 against 30000, so the background is taken over. The two averages catch smaller gains
  // that persist.
  if (D * std::fabs(D) > Sff * Dbf || f->Davg1 * std::fabs(f->Davg1) > 0.5f * f->Dvar1 ||
      f->Davg2 * std::fabs(f->Davg2) > 0.25f * f->Dvar2) {
    f->Davg1 = f->Davg2 = f->Dvar1 = f->Dvar2 = 0.0f;
    std::memcpy(f->F, f->W, wsize * sizeof(float));
    if (o.foreground_output) {
      for (int c = 0; c < C; ++c) {
        float* e = f->e + c * N;
        const float* y = f->y + c * N;
        // The two window halves add up to 1 at each i, so the output slides from the old
        // foreground estimate to the background one without a step.
        for (int i = 0; i < L; ++i) e[L + i] = f->window[L + i] * e[L + i] + f->window[i] * y[L + i];
      }
    }
  } else if (-D * std::fabs(D) > 4.0f * Sff * Dbf || -f->Davg1 * std::fabs(f->Davg1) > 4.0f * f->Dvar1 ||
             -f->Davg2 * std::fabs(f->Davg2) > 4.0f * f->Dvar2) {
    // Going back needs a stronger sign than going forward, with a factor of 4. Estimate and error
    // are rebuilt from the foreground so that the next gradient step fits the restored weights.
    std::memcpy(f->W, f->F, wsize * sizeof(float));
    for (int c = 0; c < C; ++c) {
      float* e = f->e + c * N;
      float* y = f->y + c * N;
      const float* in = f->input + c * L;
      for (int i = 0; i < L; ++i) {
        y[L + i] = e[L + i];
        e[i] = in[i] - y[L + i];
      }
    }
    // The error in e is now the foreground's, so its energy must be too.
    See = Sff;
    f->Davg1 = f->Davg2 = f->Dvar1 = f->Dvar2 = 0.0f;
  }

  // Output (de-emphasised) and the statistics of the adaptation.
  float Sey = 0.0f, Syy = 0.0f, Sdd = 0.0f;
  for (int c = 0; c < C; ++c) {
    float* e = f->e + c * N;
    float* y = f->y + c * N;
    const float* in = f->input + c * L;
    // In foreground mode this is the second half of e, cross-faded if the weights were just taken
    // over; otherwise it is the background estimate, or the restored one.
    const float* est = o.foreground_output ? e + L : y + L;
    float memE = f->memE[c];
    for (int i = 0; i < L; ++i) {
      // Feeding back 0.9 of the previous output inverts the pre-emphasis.
      const float v = in[i] - est[i] + kPreemph * memE;
      memE = v;
      if (o.saturate16) {
        const float raw = f->raw[c * L + i];
        // One microphone sample at or beyond 32000 in size makes the next frame skip its gradient
        // step, since a clipped input no longer follows the linear echo path.
        if ((raw <= -32000.0f || raw >= 32000.0f) && f->saturation == 0) f->saturation = 1;
        out[c][i] = v < -32767.5f ? -32768.0f : (v > 32766.5f ? 32767.0f : std::floor(v + 0.5f));
      } else {
        out[c][i] = v;
      }
    }
    f->memE[c] = memE;
    // The gradient needs the error behind L zeros. This overwrites the foreground estimate, so it
    // has to come after the output loop, which may still read it.
    for (int i = 0; i < L; ++i) {
      e[L + i] = e[i];
      e[i] = 0.0f;
    }
    Sey += dot(e + L, y + L, L);
    Syy += dot(y + L, y + L, L);
    Sdd += dot(in, in, L);
    qk::pfft::forward(f->fft, e, f->E + c * N);
    std::memset(y, 0, L * sizeof(float));
    qk::pfft::forward(f->fft, y, f->Y);
    add_power(f->Rf, f->E + c * N, L);
    add_power(f->Yf, f->Y, L);
  }

  // Divergence: NaN or negative energies count 50 at once.
  if (!(Syy >= 0.0f && Sxx >= 0.0f && See >= 0.0f)) {
    // NaN fails every >= and lands here. Adding 50 forces the reset below in this same frame, and
    // the output is silenced.
    f->divergence += 50;
    for (int c = 0; c < C; ++c) std::memset(out[c], 0, L * sizeof(float));
  } else if (Sff > Sdd + 10000.0f * N) {
    // The foreground error exceeds the microphone energy by a wide margin, 3.2 million for N =
    // 320. It takes 50 such frames in a row to reset; one frame without this clears the count.
    f->divergence += 1;
  } else {
    f->divergence = 0;
  }
  if (f->divergence >= 50) {
    if (o.divergence_line) front_log_print("%s", o.divergence_line);
    mdf_reset(f);
    return MdfResult::kReset;
  }

  // See divides several ratios below; the floor is 32000 for N = 320.
  See = std::max(See, 100.0f * N);
  if (o.far_energy_twice) {
    for (int k = 0; k < K; ++k) Sxx += dot(f->x + k * N + L, f->x + k * N + L, L);
  }
  for (int k = 0; k < K; ++k) add_power(f->Xf, Xblk(0, k), L);
  const float ss = 0.35f / M;
  // The added 1 keeps the power positive: with a silent reference it settles at M / 0.35, about 17
  // for M = 6.
  for (int b = 0; b <= L; ++b) f->power[b] = (1.0f - ss) * f->power[b] + 1.0f + ss * f->Xf[b];

  if (o.track_leak) {
    float Pey = 1.0f, Pyy = 1.0f;
    for (int b = L; b >= 0; --b) {
      // Deviations from the slow averages are used, so a steady noise level in the error does not
      // count as leaked echo.
      const float dE = f->Rf[b] - f->Eh[b], dY = f->Yf[b] - f->Yh[b];
      Pey += dE * dY;
      Pyy += dY * dY;
      f->Eh[b] = 0.99f * f->Eh[b] + 0.01f * f->Rf[b];
      f->Yh[b] = 0.99f * f->Yh[b] + 0.01f * f->Yf[b];
    }
    Pyy = std::sqrt(Pyy);
    // Both sums are divided by the same root, so Pey / Pyy is the slope of error power against
    // echo power.
    Pey = Pey / Pyy;
    const float beta0 = 2.0f * L / 16000.0f, beta_max = L / (2.0f * 16000.0f);
    // More echo relative to the error means faster tracking, up to a limit. For L = 160 the
    // factors are 0.02 and 0.005, so a never exceeds 0.005.
    const float a = std::min(beta0 * Syy, beta_max * See) / See;
    f->Pey = (1.0f - a) * f->Pey + a * Pey;
    f->Pyy = (1.0f - a) * f->Pyy + a * Pyy;
    // Pyy is bounded first because both limits on Pey depend on it. The leak then lies between
    // 0.005 and 1.
    f->Pyy = std::max(f->Pyy, 1.0f);
    f->Pey = std::max(f->Pey, 0.005f * f->Pyy);
    f->Pey = std::min(f->Pey, f->Pyy);
    f->leak = f->Pey / f->Pyy;
  }
  const float leak = f->leak;

  double RER = (3.0 * leak * Syy + 0.0001 * Sxx) / (See + o.rer_guard);
  // The squared correlation of error and echo estimate is a lower bound for the ratio; the result
  // is capped at 0.5.
  RER = std::max(RER, static_cast<double>(Sey) * Sey / (1.0 + static_cast<double>(See) * Syy));
  const float rer = static_cast<float>(std::min(RER, 0.5));

  // With Syy at zero the strict comparison fails, so the filter cannot leave start-up without an
  // echo estimate.
  if (!f->adapted && f->adapt_sum > M && leak * Syy > 0.03f * Syy) f->adapted = 1;

  if (f->adapted) {
    for (int b = 0; b <= L; ++b) {
      const float eb = f->Rf[b] + 1.0f;
      const float rb = std::min(leak * f->Yf[b], o.cap * eb);
      const float den = o.denominator_product ? eb * (f->power[b] + 10.0f) : eb * f->power[b] + 10.0f;
      // Weighs the bin's own residual echo at 0.7 and the broadband ratio at 0.3. Since eb nearly
      // cancels, a cap of 0.2 limits the step to 0.7 * 0.2 + 0.3 * 0.5 = 0.29 over the bin's
      // power.
      f->power_1[b] = (0.7f * rb + 0.3f * rer * eb) / den;
    }
  } else {
    // Start-up adapts only while the reference is loud enough, by at most 0.25 per frame. With M =
    // 6 the sum passes 6 after 25 frames at full rate, and the switch to adapted follows in the
    // next frame.
    float rate = 0.0f;
    if (Sxx > 1000.0f * N) rate = std::min(0.25f * Sxx, 0.25f * See) / See;
    for (int b = 0; b <= L; ++b) f->power_1[b] = rate / (f->power[b] + 10.0f);
    f->adapt_sum += rate;
  }
  return MdfResult::kOk;
}

}  // namespace qk::echo
