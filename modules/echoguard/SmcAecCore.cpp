/*
 * Removes the loudspeaker echo from one frame of microphone audio at a time. The references pass
 * through delay lines, all channels are windowed and transformed, and two sub-band filters
 * covering adjacent bin ranges write the error E and the echo estimate Y. A coherence check may
 * replace E with the microphone, then a spectral gain per microphone suppresses what echo is left,
 * and overlap-add returns three signals. The buffers come from one arena handed in by the caller;
 * the FFT plan is held apart from it and needs smc_core_release. Creation must succeed before any
 * frame is processed.
 */
#include "SmcAecCore.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "qk_packedfft.h"

namespace qk::smc {
namespace {

constexpr float kTwoPi = 6.2831852f;
constexpr float kKalmanEps = 2.220446049e-16f;
constexpr float kPhiSmooth = 0.95f;
constexpr float kAFast = 0.993f, kOneMinusAFast = 0.007000029f;
constexpr float kASlow = 0.995f, kOneMinusASlow = 0.004999995f;
constexpr int kFastFrames = 599;  // frames with the faster forgetting of P
// Any value above kFastFrames will do: the counter is put back to it each frame, so it stays in
// the slow range and cannot overflow.
constexpr int kCounterHold = 601;
constexpr float kRlsLambda = 0.98f;
constexpr float kRlsInvLambda = 1.0f / 0.98f;
constexpr float kRlsRegular = 50.00005f;
constexpr float kQInit = 100000.0f;
constexpr float kWInit = 0.1f;
constexpr float kFarEnergySmooth = 0.9f;
constexpr float kFarActiveEnergy = 0.02f;
constexpr float kCoherenceSmooth = 0.9f;
constexpr float kCoherenceBypass = 0.8f;
constexpr float kCoherenceRestart = 0.6f;
constexpr float kNlpSmooth = 0.93f;
constexpr int kEstimateFirstActive = 101;
constexpr int kEstimateLastActive = 499;
constexpr int kSampleRateHz = 48000;

inline size_t sz(int v) { return size_t(v); }

}  // namespace

// ---------------------------------------------------------------- arena

void SmcArena::init(void* block, size_t bytes) {
  auto* start = static_cast<uint8_t*>(block);
  auto* end = start + bytes;
  // Rounds the start up to the next multiple of kArenaAlign, which only works for a power of two.
  auto aligned = (reinterpret_cast<uintptr_t>(start) + kArenaAlign - 1) & ~uintptr_t(kArenaAlign - 1);
  heap_base = heap = reinterpret_cast<uint8_t*>(aligned);
  // A block too small to hold an aligned address becomes an empty arena instead of one whose heap
  // lies past its end.
  if (heap > end) heap_base = heap = end;
  stack_end = stack_top = end;
  error = 0;
}

// Bump allocation of zeroed memory; nothing is given back singly. An error sticks until the next
// init, so after one failure all later calls return null as well and a caller may test a whole
// batch of pointers at the end.
void* SmcArena::alloc(size_t size, size_t align) {
  if (error != 0 || heap == nullptr) return nullptr;
  // align has to be a power of two: with a heap at 0x1009 and align 4, p becomes 0x100C.
  const uintptr_t p = (reinterpret_cast<uintptr_t>(heap) + align - 1) & ~uintptr_t(align - 1);
  const uintptr_t top = reinterpret_cast<uintptr_t>(stack_top);
  // p > top is tested first because top - p is unsigned and would wrap. The >= also refuses a
  // request that would fill the arena to its last byte.
  if (p > top || size >= top - p) {
    error = kArenaHeapOverflow;
    printf("Qorvak: heap alloc error, heap overflow occurred! heap_ptr = 0x%p, heap_top = 0x%p, alloc_size = %lld \n",
           static_cast<void*>(heap), static_cast<void*>(stack_top), static_cast<long long>(size));
    return nullptr;
  }
  auto* out = reinterpret_cast<uint8_t*>(p);
  std::memset(out, 0, size);
  heap = out + size;
  return out;
}

// ----------------------------------------------------------- delay line

int16_t to_int16_saturated(float x) {
  // Examples: 0.5 gives 16384, 1.0 is held at 32767 and -1.0 gives -32768. Clamping comes before
  // the cast, since converting an out-of-range float to int16_t is undefined.
  const float s = x * 32768.0f;
  if (!(s > -32768.0f)) return s != s ? 0 : -32768;  // NaN carries no signal
  if (s >= 32767.0f) return 32767;
  return static_cast<int16_t>(s);  // truncation toward zero
}

// cap has to fit in int16_t, as capacity, pos and delay are handled in that type. The buffer
// starts as silence because the arena clears it.
bool SmcDelayLine::init(SmcArena* arena, int cap, int initial_delay) {
  buf = arena->alloc_array<int16_t>(sz(cap), 4);
  if (!buf) return false;
  capacity = static_cast<int16_t>(cap);
  pos = 0;
  set_delay(initial_delay);
  return true;
}

// Moves only the read position and leaves the stored samples alone, so a longer delay plays real
// history at once. The clamp keeps the read index inside the ring after a single wrap.
void SmcDelayLine::set_delay(int d) { delay = static_cast<int16_t>(std::clamp(d, 0, int(capacity))); }

int16_t SmcDelayLine::process(int16_t in) {
  int16_t out = in;
  // With capacity 8, pos 2 and delay 5 the index is -3 and wraps to 5. A delay equal to the
  // capacity reads the slot at pos itself, so the read must come before the write. Delay 0
  // bypasses the ring, where that slot would hold the oldest sample.
  if (delay > 0) {
    int rd = pos - delay;
    if (rd < 0) rd += capacity;
    out = buf[rd];
  }
  buf[pos] = in;
  if (++pos >= capacity) pos = 0;
  return out;
}

// ---------------------------------------------------------------- FFT

void Qorvak_spxfft_float(qk::pfft::Plan* plan, const float* in, Cpx* out, float* scratch) {
  const int n = qk::pfft::size(plan);
  const int half = n / 2;
  qk::pfft::forward(plan, in, scratch);  // scaled by 1/n
  // Undoes the 1/n of the forward transform, so the spectra here are unscaled sums and the energy
  // thresholds refer to that scale.
  const float scale = float(n);
  out[0] = {scratch[0] * scale, 0.0f};
  // The packed layout is DC first, then pairs of real and imaginary parts: bin 1 is in scratch[1]
  // and scratch[2]. out needs n / 2 + 1 entries and scratch needs n.
  for (int k = 1; k < half; ++k) out[k] = {scratch[2 * k - 1] * scale, scratch[2 * k] * scale};
  // The Nyquist bin is dropped here and again on the way back, so it never contributes to an
  // output.
  out[half] = {0.0f, 0.0f};
}

void Qorvak_spxifft_float(qk::pfft::Plan* plan, const Cpx* in, float* out) {
  const int n = qk::pfft::size(plan);
  const int half = n / 2;
  // Fills out with the packed spectrum and transforms it in place, so no scratch buffer is needed.
  // The imaginary part of bin 0 is ignored.
  out[0] = in[0].re;
  for (int k = 1; k < half; ++k) {
    out[2 * k - 1] = in[k].re;
    out[2 * k] = in[k].im;
  }
  out[n - 1] = 0.0f;  // Nyquist
  qk::pfft::inverse(plan, out, out);
  // Takes out the factor n that the forward wrapper put in.
  const float scale = 1.0f / float(n);
  for (int i = 0; i < n; ++i) out[i] *= scale;
}

// ------------------------------------------------------- sub-band filter

bool SmcSubbandFilter::init(SmcArena* arena, int first, int k, int m, int refs_, int b) {
  first_bin = first;
  bins = k;
  // Bins are handled in groups of kLanes, so k has to be a multiple of it; a remainder would not
  // be filtered.
  groups = k / kLanes;
  mics = m;
  refs = refs_;
  // Tap i stands for partition i / refs and reference i % refs. With two references, taps 0 and 1
  // are the current frame and taps 2 and 3 the one before.
  taps = kPartitions * refs_;
  stride = b;
  const size_t g = sz(groups), mm = sz(m), t = sz(taps);
  // The history X is shared by all microphones. The other state is kept per group and microphone
  // at index g * mics + m, with t entries for a vector and t * t for the matrix Q.
  X = arena->alloc_array<C4>(g * t);
  W = arena->alloc_array<C4>(g * mm * t);
  P = arena->alloc_array<F4>(g * mm * t);
  PHI = arena->alloc_array<F4>(g * mm);
  MU = arena->alloc_array<F4>(g * mm);
  Q = arena->alloc_array<C4>(g * mm * t * t);
  r = arena->alloc_array<C4>(g * mm * t);
  v = arena->alloc_array<C4>(t);
  w = arena->alloc_array<C4>(t);
  if (!X || !W || !P || !PHI || !MU || !Q || !r || !v || !w) return false;
  far_active = 1;
  reset();
  return true;
}

// Restores the state of a new filter but keeps sizes, pointers and far_active. The scratch vectors
// v and w need no clearing, as run writes them before reading them.
void SmcSubbandFilter::reset() {
  const size_t g = sz(groups), mm = sz(mics), t = sz(taps);
  std::memset(X, 0, sizeof(C4) * g * t);
  for (size_t i = 0; i < g * mm * t; ++i)
    for (int l = 0; l < kLanes; ++l) {
      W[i].re[l] = kWInit;
      W[i].im[l] = 0.0f;
      P[i].v[l] = 1.0f;
    }
  std::memset(PHI, 0, sizeof(F4) * g * mm);
  std::memset(MU, 0, sizeof(F4) * g * mm);
  std::memset(Q, 0, sizeof(C4) * g * mm * t * t);
  // Q stands for an inverse correlation matrix, so a large diagonal means almost no prior
  // knowledge and lets the first active frames shape it quickly. With r at zero, the second stage
  // predicts no echo until it has adapted.
  for (size_t gm = 0; gm < g * mm; ++gm)
    for (size_t i = 0; i < t; ++i)
      for (int l = 0; l < kLanes; ++l) Q[(gm * t + i) * t + i].re[l] = kQInit;
  std::memset(r, 0, sizeof(C4) * g * mm * t);
  counter = 0;
  select = 0;
}

// Filters one frame for all microphones. spectra holds the microphones first and then the
// references, each stride bins apart. Only this filter's own bins of E and Y are written, which
// lets two filters share the same buffers.
void SmcSubbandFilter::run(const Cpx* spectra, Cpx* E, Cpx* Y) {
  const int t = taps;
  ++counter;
  float A = kAFast, one_minus_A = kOneMinusAFast;
  if (counter > kFastFrames) {
    A = kASlow;
    one_minus_A = kOneMinusASlow;
    counter = kCounterHold;
  }

  // Reference history: partition p holds the spectrum of p frames ago.
  for (int g = 0; g < groups; ++g) {
    C4* xg = X + sz(g * t);
    // Shifts the history by one partition before the new spectrum goes in at the front. Source and
    // target overlap when there are more than two partitions, hence memmove.
    std::memmove(xg + refs, xg, sizeof(C4) * sz(t - refs));
    for (int ref = 0; ref < refs; ++ref) {
      const Cpx* xs = spectra + sz((mics + ref) * stride + first_bin + g * kLanes);
      for (int l = 0; l < kLanes; ++l) {
        xg[ref].re[l] = xs[l].re;
        xg[ref].im[l] = xs[l].im;
      }
    }
  }

  double residual_sum = 0.0;
  for (int m = 0; m < mics; ++m) {
    for (int g = 0; g < groups; ++g) {
      const int bin0 = first_bin + g * kLanes;
      const Cpx* d = spectra + sz(m * stride + bin0);
      Cpx* e_out = E + sz(m * stride + bin0);
      Cpx* y_out = Y + sz(m * stride + bin0);
      const C4* x = X + sz(g * t);
      C4* wk = W + sz((g * mics + m) * t);
      F4* pk = P + sz((g * mics + m) * t);
      F4& phi = PHI[g * mics + m];
      F4& mu = MU[g * mics + m];
      C4* q = Q + sz((g * mics + m) * t) * sz(t);
      C4* rv = r + sz((g * mics + m) * t);

      float dre[kLanes], dim[kLanes], ere[kLanes], eim[kLanes];
      for (int l = 0; l < kLanes; ++l) {
        dre[l] = d[l].re;
        dim[l] = d[l].im;
      }

      // Kalman stage: prior error with the current weights, then update.
      float yre[kLanes] = {}, yim[kLanes] = {};
      for (int i = 0; i < t; ++i)
        for (int l = 0; l < kLanes; ++l) {
          yre[l] += wk[i].re[l] * x[i].re[l] - wk[i].im[l] * x[i].im[l];
          yim[l] += wk[i].re[l] * x[i].im[l] + wk[i].im[l] * x[i].re[l];
        }
      for (int l = 0; l < kLanes; ++l) {
        ere[l] = dre[l] - yre[l];
        eim[l] = dim[l] - yim[l];
        // Smoothed power of the prior error. It serves as the noise term of the gain: a large
        // error that the reference does not explain makes the steps below smaller.
        phi.v[l] = kPhiSmooth * phi.v[l] + (1.0f - kPhiSmooth) * (ere[l] * ere[l] + eim[l] * eim[l]);
      }
      float denom[kLanes];
      // The epsilon keeps the division defined in digital silence. With x and phi at zero, mu is
      // about 4.5e15, still finite, and K is zero because x is.
      for (int l = 0; l < kLanes; ++l) denom[l] = phi.v[l] + kKalmanEps;
      for (int i = 0; i < t; ++i)
        for (int l = 0; l < kLanes; ++l)
          denom[l] += (x[i].re[l] * x[i].re[l] + x[i].im[l] * x[i].im[l]) * pk[i].v[l];
      // With one active tap, |x|^2 = 1, P = 1 and phi = 1, the denominator is 2 and K is 0.5, so
      // half of the error goes into the weight.
      for (int l = 0; l < kLanes; ++l) mu.v[l] = 1.0f / denom[l];
      for (int i = 0; i < t; ++i)
        for (int l = 0; l < kLanes; ++l) {
          const float xx = x[i].re[l] * x[i].re[l] + x[i].im[l] * x[i].im[l];
          const float mp = mu.v[l] * pk[i].v[l];
          // K = MU P X*
          const float kre = mp * x[i].re[l];
          const float kim = -mp * x[i].im[l];
          wk[i].re[l] += kre * ere[l] - kim * eim[l];
          wk[i].im[l] += kre * eim[l] + kim * ere[l];
          const float ww = wk[i].re[l] * wk[i].re[l] + wk[i].im[l] * wk[i].im[l];
          // mp * xx cannot exceed 1, because the same product is part of the denominator, so P
          // does not turn negative. The second term uses the weight just updated and keeps P from
          // dying out, which would stop adaptation.
          pk[i].v[l] = A * (1.0f - mp * xx) * pk[i].v[l] + one_minus_A * ww;
        }

      // Second stage: per-bin RLS Wiener filter over the same history.
      if (far_active) {
        // v = Q x. This update runs only with an active far end: without reference energy Q would
        // grow by 1 / 0.98 a frame and double in about 34 frames.
        for (int i = 0; i < t; ++i) {
          C4 acc{};
          const C4* qi = q + sz(i * t);
          for (int j = 0; j < t; ++j)
            for (int l = 0; l < kLanes; ++l) {
              acc.re[l] += qi[j].re[l] * x[j].re[l] - qi[j].im[l] * x[j].im[l];
              acc.im[l] += qi[j].re[l] * x[j].im[l] + qi[j].im[l] * x[j].re[l];
            }
          v[i] = acc;
        }
        // x^H Q x is real because Q is Hermitian, so only the real part is summed.
        float xv[kLanes] = {};
        for (int i = 0; i < t; ++i)
          for (int l = 0; l < kLanes; ++l) xv[l] += x[i].re[l] * v[i].re[l] + x[i].im[l] * v[i].im[l];
        float gain[kLanes];
        // Matrix inversion lemma for R = 0.98 R + 0.02 x x^H with Q as the inverse of R. The
        // constant 50 in the denominator is 1 / (1 - 0.98), so it belongs to kRlsLambda and has to
        // change with it.
        for (int l = 0; l < kLanes; ++l) gain[l] = kRlsInvLambda / (kRlsInvLambda * xv[l] + kRlsRegular);
        for (int i = 0; i < t; ++i) {
          C4* qi = q + sz(i * t);
          // Only the upper triangle is computed; the rest is mirrored from it.
          for (int j = i; j < t; ++j)
            for (int l = 0; l < kLanes; ++l) {
              // g v_i conj(v_j)
              const float ore = v[i].re[l] * v[j].re[l] + v[i].im[l] * v[j].im[l];
              const float oim = v[i].im[l] * v[j].re[l] - v[i].re[l] * v[j].im[l];
              qi[j].re[l] = kRlsInvLambda * (qi[j].re[l] - gain[l] * ore);
              qi[j].im[l] = kRlsInvLambda * (qi[j].im[l] - gain[l] * oim);
            }
          // Together with the mirroring below this keeps Q exactly Hermitian, so rounding errors
          // cannot build up into an asymmetry.
          for (int l = 0; l < kLanes; ++l) qi[i].im[l] = 0.0f;
          // Rows above i are already updated at this point, so the outer loop has to run upwards.
          for (int j = 0; j < i; ++j) {
            const C4& up = q[sz(j * t + i)];
            for (int l = 0; l < kLanes; ++l) {
              qi[j].re[l] = up.re[l];
              qi[j].im[l] = -up.im[l];
            }
          }
        }
        for (int i = 0; i < t; ++i)
          for (int l = 0; l < kLanes; ++l) {
            // r = 0.98 r + 0.02 x conj(D)
            const float cre = x[i].re[l] * dre[l] + x[i].im[l] * dim[l];
            const float cim = x[i].im[l] * dre[l] - x[i].re[l] * dim[l];
            rv[i].re[l] = kRlsLambda * rv[i].re[l] + (1.0f - kRlsLambda) * cre;
            rv[i].im[l] = kRlsLambda * rv[i].im[l] + (1.0f - kRlsLambda) * cim;
          }
      }
      // w = Q r; y = w^H x
      for (int i = 0; i < t; ++i) {
        // The weights are recomputed in each frame, also while Q and r are frozen, because w is
        // scratch shared by all groups and microphones.
        C4 acc{};
        const C4* qi = q + sz(i * t);
        for (int j = 0; j < t; ++j)
          for (int l = 0; l < kLanes; ++l) {
            acc.re[l] += qi[j].re[l] * rv[j].re[l] - qi[j].im[l] * rv[j].im[l];
            acc.im[l] += qi[j].re[l] * rv[j].im[l] + qi[j].im[l] * rv[j].re[l];
          }
        w[i] = acc;
      }
      float y2re[kLanes] = {}, y2im[kLanes] = {};
      for (int i = 0; i < t; ++i)
        for (int l = 0; l < kLanes; ++l) {
          y2re[l] += w[i].re[l] * x[i].re[l] + w[i].im[l] * x[i].im[l];
          y2im[l] += w[i].re[l] * x[i].im[l] - w[i].im[l] * x[i].re[l];
        }
      for (int l = 0; l < kLanes; ++l) {
        // This error comes from weights that already include the current frame if the far end is
        // active, whereas ere was taken before the Kalman update.
        const float e2re = dre[l] - y2re[l];
        const float e2im = dim[l] - y2im[l];
        const float e2 = e2re * e2re + e2im * e2im;
        float out_re = ere[l], out_im = eim[l];
        float echo_re = dre[l] - ere[l], echo_im = dim[l] - eim[l];
        // The choice is made per bin and takes the smaller error. In both cases the error and the
        // echo add up to the microphone spectrum, apart from rounding.
        if (select && ere[l] * ere[l] + eim[l] * eim[l] > e2) {
          out_re = e2re;
          out_im = e2im;
          echo_re = y2re[l];
          echo_im = y2im[l];
        }
        e_out[l] = {out_re, out_im};
        y_out[l] = {echo_re, echo_im};
        residual_sum += double(e2);
      }
    }
  }

  // One non-finite term makes the whole sum non-finite, so a single test after the loops covers
  // all bins and microphones.
  if (!std::isfinite(residual_sum)) {
    // Diverged: start again from the reset state and pass the microphone
    // through for this frame rather than hand on non-finite values.
    reset();
    for (int m = 0; m < mics; ++m)
      for (int k = first_bin; k < first_bin + bins; ++k) {
        E[sz(m * stride + k)] = spectra[sz(m * stride + k)];
        Y[sz(m * stride + k)] = {0.0f, 0.0f};
      }
  }
}

// ------------------------------------------------------------------ NLP

bool SmcNlp::init(SmcArena* arena, int b) {
  bins = b;
  S_DD = arena->alloc_array<float>(sz(b));
  S_XX = arena->alloc_array<float>(sz(b));
  S_EE = arena->alloc_array<float>(sz(b));
  S_XD = arena->alloc_array<Cpx>(sz(b));
  S_XE = arena->alloc_array<Cpx>(sz(b));
  S_DE = arena->alloc_array<Cpx>(sz(b));
  return S_DD && S_XX && S_EE && S_XD && S_XE && S_DE;
}

// Derives one gain per bin from three smoothed squared coherences between the microphone D, the
// reference X and the error E. The state advances with each call, so it has to be called once per
// frame and microphone.
void SmcNlp::gains(const Cpx* D, const Cpx* X, const Cpx* E, float* gain) {
  constexpr float a = kNlpSmooth, b = 1.0f - kNlpSmooth;
  for (int k = 0; k < bins; ++k) {
    const Cpx d = D[k], x = X[k], e = E[k];
    S_DD[k] = a * S_DD[k] + b * (d.re * d.re + d.im * d.im);
    S_XX[k] = a * S_XX[k] + b * (x.re * x.re + x.im * x.im);
    S_EE[k] = a * S_EE[k] + b * (e.re * e.re + e.im * e.im);
    // A B* = (a.re b.re + a.im b.im) + i (a.im b.re - a.re b.im)
    S_XD[k].re = a * S_XD[k].re + b * (x.re * d.re + x.im * d.im);
    S_XD[k].im = a * S_XD[k].im + b * (x.im * d.re - x.re * d.im);
    S_XE[k].re = a * S_XE[k].re + b * (x.re * e.re + x.im * e.im);
    S_XE[k].im = a * S_XE[k].im + b * (x.im * e.re - x.re * e.im);
    S_DE[k].re = a * S_DE[k].re + b * (d.re * e.re + d.im * e.im);
    S_DE[k].im = a * S_DE[k].im + b * (d.im * e.re - d.re * e.im);
    // Near 1 when the canceller left the bin as it was, lower when it took something out. In
    // silence the small constant makes this 0, and the gain with it.
    const float de = (S_DE[k].re * S_DE[k].re + S_DE[k].im * S_DE[k].im) / (S_DD[k] * S_EE[k] + 1e-10f);
    const float xd = 1.0f - (S_XD[k].re * S_XD[k].re + S_XD[k].im * S_XD[k].im) / (S_XX[k] * S_DD[k] + 1e-10f);
    const float xe = 1.0f - (S_XE[k].re * S_XE[k].re + S_XE[k].im * S_XE[k].im) / (S_XX[k] * S_EE[k] + 1e-10f);
    // The strictest view wins: if the reference still explains 0.9 of the error, the gain is at
    // most 0.1 whatever the other two say. After a reset, one frame alone looks fully coherent, so
    // bins with reference energy start close to mute.
    gain[k] = std::min(de, std::min(xd, xe));
  }
}

// ------------------------------------------------------ delay estimator

int qor_delay_init(SmcDelayEstimator* est, SmcArena* arena, int rate, int frame) {
  if (!est || !arena) {
    printf("qor_delay_init error!!!\n");
    return -1;
  }
  est->rate = rate;
  est->window = kEstimatorWindow;
  est->frame = frame;
  est->bins = frame + 1;
  // Lags up to half a second, in frames.
  est->max_lag = int(std::floor(500.0 / (double(frame) / double(rate) * 1000.0)));
  est->count = 0;
  est->floor_db = -50.0f;
  est->smoothing = 0.95f;
  est->ratio = 2.0f;
  est->level_floor = std::pow(10.0f, -2.5f);
  const size_t w = sz(est->window), b = sz(est->bins);
  est->activity = arena->alloc_array<int>(w);
  est->active = arena->alloc_array<int>(w);
  // estimate fills 2 n - 1 entries with n at most max_lag, so 50 lags need 99 of these 100 places.
  est->corr = arena->alloc_array<float>(sz(2 * std::max(est->max_lag, 1)));
  est->acc = arena->alloc_array<Cpx>(b);
  est->mic_hist = arena->alloc_array<Cpx>(w * b);
  est->ref_hist = arena->alloc_array<Cpx>(w * b);
  if (!est->activity || !est->active || !est->corr || !est->acc || !est->mic_hist || !est->ref_hist) return -1;
  return 0;
}

// Collects one pair of spectra per call and does its work only when the window is full. Windows do
// not overlap, and the rows may be rearranged afterwards because the next window overwrites them
// from the start.
int SmcDelayEstimator::estimate(const Cpx* D, const Cpx* X) {
  const size_t b = sz(bins);
  std::memcpy(mic_hist + sz(count) * b, D, sizeof(Cpx) * b);
  std::memcpy(ref_hist + sz(count) * b, X, sizeof(Cpx) * b);
  if (++count < window) return kNoEstimate;
  count = 0;

  // Far-end activity of each stored frame against a slowly tracked floor.
  const float g = std::pow(10.0f, floor_db / 20.0f);
  const float norm = 1.46f / std::sqrt(2.0f * float(bins - 1));
  int n_active = 0;
  for (int row = 0; row < window; ++row) {
    const Cpx* x = ref_hist + sz(row) * b;
    double p = 0.0;
    for (int k = 0; k < bins; ++k) p += double(x[k].re) * x[k].re + double(x[k].im) * x[k].im;
    const float level = float(std::sqrt(p / double(bins))) * norm;
    int is_active = 0;
    // The floor starts at 0.00316 and can only sink towards 0.00158. A frame therefore counts as
    // active from a level of 0.0063 at first and from about half of that later on.
    if (level < level_floor) {
      level_floor = smoothing * level_floor + (1.0f - smoothing) * std::max(level, g / 2.0f);
    } else if (level < ratio * level_floor) {
      level_floor = smoothing * level_floor + (1.0f - smoothing) * std::min(level, g / 2.0f);
    } else {
      is_active = 1;
      active[n_active++] = row;
    }
    activity[row] = is_active;
  }

  const int n = std::min(n_active, max_lag);
  if (n == 0) {
    // Nothing to correlate: no estimate rather than a made-up lag.
    printf("%d %0.10f\n", kNoEstimate, 0.0);
    return kNoEstimate;
  }
  for (int j = 0; j < n; ++j) {
    // Packs the active rows to the front, the same ones for microphone and reference so that pairs
    // stay together. Since active rises and active[j] >= j, no row is overwritten before it has
    // been copied.
    if (active[j] == j) continue;
    std::memcpy(mic_hist + sz(j) * b, mic_hist + sz(active[j]) * b, sizeof(Cpx) * b);
    std::memcpy(ref_hist + sz(j) * b, ref_hist + sz(active[j]) * b, sizeof(Cpx) * b);
  }

  // Cross-spectrum magnitude summed over bins for each lag t; the row pair
  // (j, j + t) pairs the microphone with the reference t frames later.
  for (int t = -(n - 1); t <= n - 1; ++t) {
    std::memset(acc, 0, sizeof(Cpx) * b);
    // The limits keep both j and j + t inside 0..n - 1. With n = 50 and t = -4, j runs from 4 to
    // 49.
    for (int j = std::max(0, -t); j <= std::min(n - 1, n - 1 - t); ++j) {
      const Cpx* d = mic_hist + sz(j) * b;
      const Cpx* x = ref_hist + sz(j + t) * b;
      for (int k = 0; k < bins; ++k) {
        acc[k].re += d[k].re * x[k].re + d[k].im * x[k].im;
        acc[k].im += d[k].im * x[k].re - d[k].re * x[k].im;
      }
    }
    float c = 0.0f;
    for (int k = 0; k < bins; ++k) c += std::sqrt(acc[k].re * acc[k].re + acc[k].im * acc[k].im);
    corr[t + n - 1] = c;
  }
  // The strict comparison keeps the first of equal maxima, which is the one with the largest lag.
  int best = 0;
  for (int i = 1; i <= 2 * n - 2; ++i)
    if (corr[i] > corr[best]) best = i;
  // best = t + n - 1; the reference leads the microphone by -t frames.
  const int lag = n - 1 - best;
  printf("%d %0.10f\n", lag, double(corr[best]));
  // The largest sum wins even when a near talker made it: the lag counts
  // only when the microphone follows the reference there.
  if (lag_coherence(n, best - (n - 1)) < kMinLagCoherence) return kWeakEstimate;
  return lag;
}

// Relates the cross-spectrum at one lag to the levels of the same rows. By the Cauchy-Schwarz
// inequality the result lies between 0 and 1 apart from rounding, independent of loudness. It
// reads the packed rows, so it is valid only after estimate has moved them.
float SmcDelayEstimator::lag_coherence(int n, int t) const {
  const size_t b = sz(bins);
  double cross = 0.0, levels = 0.0;
  for (int k = 0; k < bins; ++k) {
    double re = 0.0, im = 0.0, dd = 0.0, xx = 0.0;
    for (int j = std::max(0, -t); j <= std::min(n - 1, n - 1 - t); ++j) {
      const Cpx d = mic_hist[sz(j) * b + sz(k)];
      const Cpx x = ref_hist[sz(j + t) * b + sz(k)];
      re += double(d.re) * x.re + double(d.im) * x.im;
      im += double(d.im) * x.re - double(d.re) * x.im;
      dd += double(d.re) * d.re + double(d.im) * d.im;
      xx += double(x.re) * x.re + double(x.im) * x.im;
    }
    cross += std::sqrt(re * re + im * im);
    levels += std::sqrt(dd * xx);
  }
  // Silence in all bins counts as no coherence and avoids dividing by zero.
  return levels > 0.0 ? float(cross / levels) : 0.0f;
}

// ----------------------------------------------------------------- core

SmcAecCore* smc_core_create(SmcArena* arena, int mics, int refs, int frame) {
  // Returns null on any failure. Nothing has to be undone then, because everything taken so far
  // lies in the caller's arena.
  if (mics < 1 || refs < 1 || frame < kCancelBins) return nullptr;
  auto* core = arena->make<SmcAecCore>();
  if (!core) return nullptr;
  core->M = mics;
  core->R = refs;
  core->F = frame;
  core->B = frame + 1;
  const int M = mics, R = refs, F = frame, B = frame + 1;
  const size_t two_f = sz(2 * F);

  core->window = arena->alloc_array<float>(two_f);
  // Three signals per microphone, in the order error, suppressed output and echo estimate;
  // smc_core_process indexes them as 3 * m + s3.
  core->synth = arena->alloc_array<float>(sz(3 * M) * two_f);
  core->overlap = arena->alloc_array<float>(sz(3 * M) * two_f);
  core->E = arena->alloc_array<Cpx>(sz(M * B));
  core->Y = arena->alloc_array<Cpx>(sz(M * B));
  core->NLP = arena->alloc_array<Cpx>(sz(M * B));
  core->lines = arena->make<SmcDelayLine>(sz(R));
  if (!core->window || !core->synth || !core->overlap || !core->E || !core->Y || !core->NLP || !core->lines)
    return nullptr;
  for (int i = 0; i < R; ++i) {
    if (!core->lines[i].init(arena, kDelayLineCapacity, i == 0 ? 0 : kSecondRefDelay)) return nullptr;
  }
  core->analysis = arena->alloc_array<float>(sz(M + R) * two_f);
  core->windowed = arena->alloc_array<float>(sz(M + R) * two_f);
  core->spectra = arena->alloc_array<Cpx>(sz((M + R) * B));
  core->coh_DD = arena->alloc_array<float>(sz(B));
  core->coh_EE = arena->alloc_array<float>(sz(B));
  core->coh_DE = arena->alloc_array<Cpx>(sz(B));
  core->filter_a = arena->make<SmcSubbandFilter>();
  core->filter_b = arena->make<SmcSubbandFilter>();
  if (!core->analysis || !core->windowed || !core->spectra || !core->coh_DD || !core->coh_EE || !core->coh_DE ||
      !core->filter_a || !core->filter_b)
    return nullptr;
  if (!core->filter_a->init(arena, 0, kFilterABins, M, R, B)) return nullptr;
  if (!core->filter_b->init(arena, kFilterABins, kFilterBBins, M, R, B)) return nullptr;
  core->nlp = arena->make<SmcNlp>(sz(M));
  if (!core->nlp) return nullptr;
  for (int m = 0; m < M; ++m) {
    if (!core->nlp[m].init(arena, B)) return nullptr;
  }
  core->nlp_gain = arena->alloc_array<float>(sz(M * B));
  core->estimator = arena->make<SmcDelayEstimator>();
  core->ref16 = arena->alloc_array<int16_t>(sz(F), 4);
  core->fft_buf = arena->alloc_array<float>(two_f);
  // The estimator pointer is not tested here because qor_delay_init rejects null itself.
  if (!core->nlp_gain || !core->ref16 || !core->fft_buf) return nullptr;
  if (qor_delay_init(core->estimator, arena, kSampleRateHz, F) != 0) return nullptr;

  // Square root of a Hann window. It is applied before the transform and again after the inverse,
  // so the product is a Hann window whose halves overlap to nearly 1.
  for (int i = 0; i < 2 * F; ++i)
    core->window[i] = std::sqrt((1.0f - std::cos(kTwoPi * float(i) / float(2 * F - 1))) * 0.5f);
  // Created last, as it is not arena memory: no later step can fail and leave the plan behind.
  core->fft = qk::pfft::init(2 * F);
  if (!core->fft) return nullptr;

  printf("heap used = %lld B, stack used = %lld B, free = %lld B\n", static_cast<long long>(arena->heap_used()),
         static_cast<long long>(arena->stack_used()), static_cast<long long>(arena->free_bytes()));
  return core;
}

// Clears the signal history and the adaptive state so that a non-finite value cannot survive. The
// delay lines, delay_set, the volume and frame_counter are kept, so a delay already found stays in
// force and is not searched again.
void smc_core_reset(SmcAecCore* c) {
  if (!c) return;
  const int M = c->M, R = c->R, B = c->B;
  const size_t two_f = sz(2 * c->F);
  auto zero = [](auto* p, size_t n) { std::memset(static_cast<void*>(p), 0, sizeof(*p) * n); };
  zero(c->analysis, sz(M + R) * two_f);
  zero(c->windowed, sz(M + R) * two_f);
  zero(c->spectra, sz((M + R) * B));
  zero(c->E, sz(M * B));
  zero(c->Y, sz(M * B));
  zero(c->NLP, sz(M * B));
  zero(c->nlp_gain, sz(M * B));
  zero(c->synth, sz(3 * M) * two_f);
  zero(c->overlap, sz(3 * M) * two_f);
  zero(c->coh_DD, sz(B));
  zero(c->coh_EE, sz(B));
  zero(c->coh_DE, sz(B));
  for (int m = 0; m < M; ++m) {
    SmcNlp& n = c->nlp[m];
    zero(n.S_DD, sz(B));
    zero(n.S_XX, sz(B));
    zero(n.S_EE, sz(B));
    zero(n.S_XD, sz(B));
    zero(n.S_XE, sz(B));
    zero(n.S_DE, sz(B));
  }
  c->filter_a->reset();
  c->filter_b->reset();
  SmcDelayEstimator* est = c->estimator;
  const size_t w = sz(est->window), b = sz(est->bins);
  est->count = 0;
  est->level_floor = std::pow(10.0f, -2.5f);
  zero(est->activity, w);
  zero(est->active, w);
  zero(est->corr, sz(2 * std::max(est->max_lag, 1)));
  zero(est->acc, b);
  zero(est->mic_hist, w * b);
  zero(est->ref_hist, w * b);
  c->far_energy = 0.0f;
  c->active_counter = 0;
}

// Frees only the FFT plan. The core itself lies in the arena, so this has to run while the arena
// block still exists.
void smc_core_release(SmcAecCore* core) {
  if (!core) return;
  qk::pfft::destroy(core->fft);
  core->fft = nullptr;
}

void setVolumeData(SmcAecCore* core, int value) {
  if (!core) return;
  // A value out of range leaves the previous volume in place.
  if (value < 0 || value > 100) {
    printf("setVolumeData is error, data must [0,100]!!!\n");
    return;
  }
  core->volume = value;
}

// Buffers are planar with F samples per channel: M channels in mic and in each output, R in ref.
// ref is changed in place and returns the delayed references after their passage through 16 bits.
void smc_core_process(SmcAecCore* c, const float* mic, float* ref, float* linear, float* nlp_out,
                      float* echo) {
  const int M = c->M, R = c->R, F = c->F, B = c->B;
  const size_t two_f = sz(2 * F);
  ++c->frame_counter;

  for (int m = 0; m < M; ++m) {
    float* a = c->analysis + sz(m) * two_f;
    // Each analysis buffer holds the previous frame followed by the new one, so successive
    // transforms overlap by half.
    std::memmove(a, a + F, sizeof(float) * sz(F));
    std::memcpy(a + F, mic + sz(m * F), sizeof(float) * sz(F));
  }
  for (int i = 0; i < R; ++i) {
    float* x = ref + sz(i * F);
    for (int n = 0; n < F; ++n) c->ref16[n] = c->lines[i].process(to_int16_saturated(x[n]));
    for (int n = 0; n < F; ++n) x[n] = float(c->ref16[n]) * (1.0f / 32768.0f);
    float* a = c->analysis + sz(M + i) * two_f;
    std::memmove(a, a + F, sizeof(float) * sz(F));
    std::memcpy(a + F, x, sizeof(float) * sz(F));
  }
  for (int ch = 0; ch < M + R; ++ch) {
    const float* a = c->analysis + sz(ch) * two_f;
    float* wbuf = c->windowed + sz(ch) * two_f;
    for (size_t n = 0; n < two_f; ++n) wbuf[n] = a[n] * c->window[n];
    Qorvak_spxfft_float(c->fft, wbuf, c->spectra + sz(ch * B), c->fft_buf);
  }
  const Cpx* D0 = c->spectra;
  const Cpx* X0 = c->spectra + sz(M * B);

  // Bulk delay of the references, estimated once while the far end talks.
  if (c->active_counter >= kEstimateFirstActive && c->active_counter <= kEstimateLastActive &&
      c->volume >= kVolumeForEstimation && c->frame_counter < kDelayFrameLimit) {
    // The spectra of this frame already include the current line delays, and the first line starts
    // at 0, so the first accepted lag is the full delay of reference 0.
    const int d = c->estimator->estimate(D0, X0);
    // A near talker over the echo: look again from a fresh window.
    if (d == kWeakEstimate && !c->delay_set) c->active_counter = 0;
    if (d >= kEstimatorMinDelay && !c->delay_set) {
      c->delay_set = 1;
      // Frames to samples: 10 ms times 48 samples per ms, so a lag of 4 gives 1920. set_delay
      // limits the result to the capacity of the line.
      const int base = int(std::floor(double(d) * 10.0 * 48.0));
      for (int i = 0; i < R; ++i) c->lines[i].set_delay(base + (i == 0 ? 0 : kSecondRefExtraDelay));
    }
  }

  double s = 0.0;
  for (int k = 0; k < kCancelBins; ++k) s += double(X0[k].re) * X0[k].re + double(X0[k].im) * X0[k].im;
  // The smoothing also acts as a hangover: when the reference stops at an energy of 2, it takes 44
  // frames to fall below 0.02.
  c->far_energy = kFarEnergySmooth * c->far_energy + (1.0f - kFarEnergySmooth) * float(s);
  const int far_active = c->far_energy > kFarActiveEnergy ? 1 : 0;
  if (far_active) ++c->active_counter;
  // Both flags have to be set before the filters run, which read them for the update and for the
  // choice of output.
  c->filter_a->far_active = c->filter_b->far_active = far_active;
  c->filter_a->select = c->filter_b->select = c->volume >= kVolumeForSelection ? 1 : 0;

  // The two ranges adjoin, the second starting at kFilterABins. Bins above the second range are
  // written by neither filter.
  c->filter_a->run(c->spectra, c->E, c->Y);
  c->filter_b->run(c->spectra, c->E, c->Y);

  // Coherence of microphone 0 with its error: close to 1 means nothing is
  // being cancelled (near-end talk or a lost echo path).
  {
    constexpr float a = kCoherenceSmooth, b = 1.0f - kCoherenceSmooth;
    const Cpx* E0 = c->E;
    float sum = 0.0f;
    for (int k = 0; k < kCoherenceBins; ++k) {
      const Cpx d = D0[k], e = E0[k];
      c->coh_DD[k] = a * c->coh_DD[k] + b * (d.re * d.re + d.im * d.im);
      c->coh_EE[k] = a * c->coh_EE[k] + b * (e.re * e.re + e.im * e.im);
      c->coh_DE[k].re = a * c->coh_DE[k].re + b * (d.re * e.re + d.im * e.im);
      c->coh_DE[k].im = a * c->coh_DE[k].im + b * (d.im * e.re - d.re * e.im);
      const Cpx de = c->coh_DE[k];
      // The constant only prevents a division by zero; a silent bin adds 0 to the mean.
      sum += (de.re * de.re + de.im * de.im) / (c->coh_DD[k] * c->coh_EE[k] + 1e-20f);
    }
    const float coh = sum / float(kCoherenceBins);
    // Microphone 0 decides for all microphones. Only the outputs are replaced while the filters go
    // on adapting, and the coherence is taken from their own error before the copy, so the bypass
    // ends by itself once they cancel again.
    if (coh > kCoherenceBypass && c->filter_a->far_active) {
      for (int m = 0; m < M; ++m) std::memcpy(c->E + sz(m * B), c->spectra + sz(m * B), sizeof(Cpx) * kCancelBins);
      std::memset(c->Y, 0, sizeof(Cpx) * sz(M * B));
    }
    // High coherence also means an echo beyond the filter's reach, the very
    // case the bulk-delay estimate exists for: until a delay has been set,
    // double talk and near-end dominance are told apart from it by the
    // estimator instead (a window whose best lag the microphone does not
    // follow restarts the window).
    if (coh > kCoherenceRestart && c->delay_set) c->active_counter = 0;
  }

  for (int m = 0; m < M; ++m) {
    const int r = c->ref_for_mic(m);
    float* g = c->nlp_gain + sz(m * B);
    c->nlp[m].gains(c->spectra + sz(m * B), c->spectra + sz((M + r) * B), c->E + sz(m * B), g);
    const Cpx* e = c->E + sz(m * B);
    Cpx* out = c->NLP + sz(m * B);
    // A real gain changes the magnitude and leaves the phase of the error as it is.
    for (int k = 0; k < B; ++k) out[k] = {e[k].re * g[k], e[k].im * g[k]};
  }

  // Overlap-add synthesis with the same window: E -> linear, NLP -> nlp,
  // Y -> echo estimate.
  for (int m = 0; m < M; ++m) {
    const Cpx* specs[3] = {c->E + sz(m * B), c->NLP + sz(m * B), c->Y + sz(m * B)};
    float* outs[3] = {linear + sz(m * F), nlp_out + sz(m * F), echo + sz(m * F)};
    for (int s3 = 0; s3 < 3; ++s3) {
      float* sbuf = c->synth + sz(3 * m + s3) * two_f;
      float* ov = c->overlap + sz(3 * m + s3) * two_f;
      Qorvak_spxifft_float(c->fft, specs[s3], sbuf);
      for (int l = 0; l < F; ++l) {
        // The first half completes the tail kept from the previous frame, and the second half
        // becomes the next tail. The outputs therefore lag the microphone by one frame, 10 ms with
        // 480 samples at 48 kHz.
        outs[s3][l] = ov[l] + sbuf[l] * c->window[l];
        ov[l] = sbuf[F + l] * c->window[F + l];
      }
    }
  }
}

}  // namespace qk::smc
