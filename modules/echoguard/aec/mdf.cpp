// The MDF filter works in blocks of n samples with 2n-point transforms:
// the far end of the last two blocks is transformed and kept for M blocks,
// the echo estimate is the sum of the M products of far spectra and filter
// weights, and the weights follow the error with a per-bin step that is
// fixed until the filter has adapted and is then derived from the estimated
// echo leakage and residual-to-error ratio. Only two filter blocks a call
// have their time-domain constraint applied (alternately updated MDF).
// Pre-emphasis (0.9) whitens the near end, far end and output; the output is
// de-emphasised again.
//
// The per-bin loops run over split spectra in groups of four bins (padding
// bins are zero and stay zero), which the compiler turns into vector code.
#include "mdf.h"

#include <math.h>
#include <stdio.h>

#include <algorithm>
#include <climits>
#include <new>

#include "log.h"

namespace webrtc {
namespace {

constexpr float kFarPowerSmooth = 0.35f;  // divided by M
constexpr float kLeakMin = 0.1f;          // lower bound of corr_ey / corr_yy
constexpr float kResidualRatioMax = 0.5f;
constexpr float kSaturationLevel = 32000.0f;

// |X|^2 per bin of a spectrum in the transform's layout (n + 1 bins).
void power_spectrum(const float* X, float* ps, int N) {
  ps[0] = X[0] * X[0];
  for (int i = 1, k = 1; i < N - 1; i += 2, ++k) ps[k] = X[i] * X[i] + X[i + 1] * X[i + 1];
  ps[N / 2] = X[N - 1] * X[N - 1];
}

// Transform layout -> split layout (padding stays zero).
void unpack(const float* packed, float* split, int n, int P) {
  float* re = split;
  float* im = split + P;
  re[0] = packed[0];
  im[0] = 0.0f;
  for (int k = 1; k < n; ++k) {
    re[k] = packed[2 * k - 1];
    im[k] = packed[2 * k];
  }
  re[n] = packed[2 * n - 1];
  im[n] = 0.0f;
}

void pack(const float* split, float* packed, int n, int P) {
  const float* re = split;
  const float* im = split + P;
  packed[0] = re[0];
  for (int k = 1; k < n; ++k) {
    packed[2 * k - 1] = re[k];
    packed[2 * k] = im[k];
  }
  packed[2 * n - 1] = re[n];
}

// The per-bin kernels take the real and imaginary halves as separate
// non-aliasing pointers and stay out of line, so that the compiler needs no
// run-time overlap check to vectorise them.

// acc += X x W, complex per bin.
__attribute__((noinline)) void spectral_mul_accum(
    const float* __restrict xr, const float* __restrict xi, const float* __restrict wr,
    const float* __restrict wi, float* __restrict ar, float* __restrict ai, int P) {
  for (int k = 0; k < (P & ~3); ++k) {
    ar[k] += xr[k] * wr[k] - xi[k] * wi[k];
    ai[k] += xi[k] * wr[k] + xr[k] * wi[k];
  }
}

// W += conj(X) x E weighted per bin by scale x step[k]; returns the sum of
// squares of the new weights (four lanes at a time, P a multiple of 4).
__attribute__((noinline)) float weighted_update(
    const float* __restrict xr, const float* __restrict xi, const float* __restrict er,
    const float* __restrict ei, const float* __restrict step, float scale,
    float* __restrict wr, float* __restrict wi, int P) {
  float acc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  for (int k = 0; k < (P & ~3); k += 4) {
    for (int l = 0; l < 4; ++l) {
      const int b = k + l;
      const float w = scale * step[b];
      const float nr = wr[b] + (xr[b] * er[b] + xi[b] * ei[b]) * w;
      const float ni = wi[b] + (xr[b] * ei[b] - xi[b] * er[b]) * w;
      wr[b] = nr;
      wi[b] = ni;
      acc[l] += nr * nr + ni * ni;
    }
  }
  return (acc[0] + acc[1]) + (acc[2] + acc[3]);
}

// Sum of squares of a multiple-of-four count of values, four lanes at a time.
float sum_squares(const float* __restrict v, int count) {
  float a0 = 0.0f, a1 = 0.0f, a2 = 0.0f, a3 = 0.0f;
  for (int i = 0; i < count; i += 4) {
    a0 += v[i] * v[i];
    a1 += v[i + 1] * v[i + 1];
    a2 += v[i + 2] * v[i + 2];
    a3 += v[i + 3] * v[i + 3];
  }
  return (a0 + a1) + (a2 + a3);
}

// Inner product, four lanes at a time (the serial sum would be one long
// chain of dependent additions), then the tail.
float inner(const float* a, const float* b, int n) {
  float a0 = 0.0f, a1 = 0.0f, a2 = 0.0f, a3 = 0.0f;
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    a0 += a[i] * b[i];
    a1 += a[i + 1] * b[i + 1];
    a2 += a[i + 2] * b[i + 2];
    a3 += a[i + 3] * b[i + 3];
  }
  float s = (a0 + a1) + (a2 + a3);
  for (; i < n; ++i) s += a[i] * b[i];
  return s;
}

// Initial share of the step per filter block: exponentially decaying over
// the filter, summing to 0.8.
void init_block_step(MdfState* st) {
  const float decay = expf(-2.4f / st->M);
  st->block_step[0] = 0.7f;
  float sum = st->block_step[0];
  for (int i = 1; i < st->M; ++i) {
    st->block_step[i] = st->block_step[i - 1] * decay;
    sum += st->block_step[i];
  }
  for (int i = st->M - 1; i >= 0; --i) st->block_step[i] = 0.8f * st->block_step[i] / sum;
}

// Everything that adapts goes back to its value at creation; the layout,
// the sampling rate and its factors stay.
void reset_adaptive_state(MdfState* st) {
  std::fill_n(st->memory, st->memory_floats, 0.0f);
  std::fill_n(st->step, st->n + 1, 1.0f);
  st->mdf_calls = 0;
  st->adapted = 0;
  st->saturation_hold = 0;
  st->run_counter = 0;
  st->adapt_sum = 0.0f;
  st->leak = 0.0f;
  st->x_head = 0;
  st->corr_ey = 1.0f;
  st->corr_yy = 1.0f;
  st->far_mem = st->near_mem = st->out_mem = 0.0f;
  init_block_step(st);
}

void set_sample_rate(MdfState* st, int rate) {
  st->sample_rate = rate;
  st->spec_smooth = static_cast<float>(st->n) / rate;
  st->corr_rate = 2.0f * st->n / rate;
}

float round_to_16bit(float t) {
  if (t < -32767.5f) return -32768.0f;
  if (t > 32766.5f) return 32767.0f;
  return floorf(t + 0.5f);
}

// Weights of block j limited to n taps, so that the circular convolution
// of the transform stays a linear one.
void constrain_block(MdfState* st, int j) {
  float* Wj = st->W + j * st->S;
  pack(Wj, st->packed, st->n, st->P);
  qk::pfft::inverse(st->fft, st->packed, st->scratch);
  std::fill(st->scratch + st->n, st->scratch + st->N, 0.0f);
  qk::pfft::forward(st->fft, st->scratch, st->packed);
  unpack(st->packed, Wj, st->n, st->P);
  st->w_energy[j] = sum_squares(Wj, st->S);
}

}  // namespace

MdfState* mdf_state_create(int n, int filter_length) {
  if (n <= 0 || filter_length <= 0 || n > qk::pfft::kMaxSize / 2) return nullptr;
  MdfState* st = new (std::nothrow) MdfState;
  if (!st) return nullptr;
  st->n = n;
  st->N = 2 * n;
  st->M = (filter_length + n - 1) / n;
  st->P = (n + 1 + 3) & ~3;
  st->S = 2 * st->P;
  const int N = st->N, M = st->M, P = st->P, S = st->S;
  st->memory_floats = static_cast<size_t>(5 * N + n + 2 * S + 2 * M * S + M + 7 * P + M);
  st->memory = new (std::nothrow) float[st->memory_floats];
  st->fft = qk::pfft::init(N);
  if (!st->memory || !st->fft) {
    mdf_state_destroy(st);
    return nullptr;
  }
  float* p = st->memory;
  auto take = [&p](int count) {
    float* r = p;
    p += count;
    return r;
  };
  st->e = take(N);
  st->x = take(N);
  st->y = take(N);
  st->scratch = take(N);
  st->packed = take(N);
  st->near_emph = take(n);
  st->E = take(S);
  st->Y = take(S);
  st->X = take(M * S);
  st->W = take(M * S);
  st->w_energy = take(M);
  st->far_power = take(P);
  st->step = take(P);
  st->err_power = take(P);
  st->echo_power = take(P);
  st->far_block_power = take(P);
  st->err_power_avg = take(P);
  st->echo_power_avg = take(P);
  st->block_step = take(M);
  reset_adaptive_state(st);
  set_sample_rate(st, 8000);
  return st;
}

void mdf_state_destroy(MdfState* st) {
  if (!st) return;
  qk::pfft::destroy(st->fft);
  delete[] st->memory;
  delete st;
}

void mdf_cancel_block(MdfState* st, const float* near, const float* far, float* out,
                      int* reset_flag_1, int* reset_flag_2) {
  const int n = st->n, N = st->N, M = st->M, P = st->P, S = st->S;
  st->mdf_calls += 1;

  const float preemph = st->preemph;
  float* __restrict near_emph = st->near_emph;
  float* __restrict x = st->x;
  float mem = st->near_mem;
  for (int i = 0; i < n; ++i) {
    near_emph[i] = near[i] - preemph * mem;
    mem = near[i];
  }
  st->near_mem = mem;
  std::copy_n(x + n, n, x);
  mem = st->far_mem;
  for (int i = 0; i < n; ++i) {
    x[n + i] = far[i] - preemph * mem;
    mem = far[i];
  }
  st->far_mem = mem;
  st->x_head = (st->x_head + M - 1) % M;
  qk::pfft::forward(st->fft, st->x, st->packed);
  power_spectrum(st->packed, st->far_block_power, N);
  unpack(st->packed, st->X + st->x_head * S, n, P);

  bool reset = false;
  if (reset_flag_1 && *reset_flag_1) {
    *reset_flag_1 = 0;
    reset = true;
  }
  if (reset_flag_2 && *reset_flag_2) {
    *reset_flag_2 = 0;
    reset = true;
  }
  if (reset) {
    std::fill_n(st->W, M * S, 0.0f);
    std::fill_n(st->w_energy, M, 0.0f);
  }

  // Block 0 and one other block a call (alternately updated MDF).
  constrain_block(st, 0);
  if (M > 1) constrain_block(st, st->mdf_calls % (M - 1) + 1);

  std::fill_n(st->Y, S, 0.0f);
  for (int j = 0; j < M; ++j) {
    const float* Xj = mdf_far_block(st, j);
    const float* Wj = st->W + j * S;
    spectral_mul_accum(Xj, Xj + P, Wj, Wj + P, st->Y, st->Y + P, P);
  }
  pack(st->Y, st->packed, n, P);
  qk::pfft::inverse(st->fft, st->packed, st->y);
  for (int i = 0; i < n; ++i) st->e[i] = st->near_emph[i] - st->y[n + i];
  float err_energy = inner(st->e, st->e, n);

  float out_mem = st->out_mem;
  bool saturated = false;
  for (int i = 0; i < n; ++i) {
    const float t = near_emph[i] - st->y[n + i] + preemph * out_mem;
    out[i] = round_to_16bit(t);
    out_mem = t;
    saturated |= near[i] <= -kSaturationLevel || near[i] >= kSaturationLevel;
  }
  if (saturated && st->saturation_hold == 0) st->saturation_hold = 1;

  for (int i = 0; i < n; ++i) {
    st->e[n + i] = st->e[i];
    st->e[i] = 0.0f;
  }
  const float cross_energy = inner(st->e + n, st->y + n, n);
  const float echo_energy = inner(st->y + n, st->y + n, n);
  const float far_energy = inner(st->x + n, st->x + n, n);

  // Samples far outside 16-bit scale (or a non-finite sample reaching this
  // stage directly) overflow the energies; the adaptive state would stay
  // non-finite for good, so it starts afresh instead.
  if (!isfinite(err_energy) || !isfinite(echo_energy) || !isfinite(far_energy) ||
      !isfinite(cross_energy) || !isfinite(out_mem)) {
    reset_adaptive_state(st);
    std::fill_n(out, n, 0.0f);
    if (!st->fault_logged) {
      st->fault_logged = true;
      log_warn("mdf: non-finite filter state, adaptive filter reset");
    }
    return;
  }
  st->out_mem = out_mem;

  qk::pfft::forward(st->fft, st->e, st->packed);
  power_spectrum(st->packed, st->err_power, N);
  unpack(st->packed, st->E, n, P);
  std::fill_n(st->y, n, 0.0f);
  qk::pfft::forward(st->fft, st->y, st->packed);
  power_spectrum(st->packed, st->echo_power, N);

  const float ss = kFarPowerSmooth / M;
  for (int k = 0; k <= n; ++k)
    st->far_power[k] = ss * st->far_block_power[k] + (1.0f - ss) * st->far_power[k] + 1.0f;

  // Correlation of the error and echo-estimate power fluctuations: their
  // regression gives the share of the echo that leaks past the filter.
  float corr_ey_block = 1.0f, corr_yy_block = 1.0f;
  for (int k = n; k >= 0; --k) {
    const float de = st->err_power[k] - st->err_power_avg[k];
    const float dy = st->echo_power[k] - st->echo_power_avg[k];
    corr_ey_block += de * dy;
    corr_yy_block += dy * dy;
    st->err_power_avg[k] =
        (1.0f - st->spec_smooth) * st->err_power_avg[k] + st->spec_smooth * st->err_power[k];
    st->echo_power_avg[k] =
        (1.0f - st->spec_smooth) * st->echo_power_avg[k] + st->spec_smooth * st->echo_power[k];
  }
  corr_yy_block = sqrtf(corr_yy_block);
  corr_ey_block = corr_ey_block / corr_yy_block;
  err_energy = std::max(err_energy, 100.0f * N);
  const float alpha = std::min(st->corr_rate * echo_energy, err_energy) / err_energy;
  st->corr_ey = alpha * corr_ey_block + (1.0f - alpha) * st->corr_ey;
  st->corr_yy = alpha * corr_yy_block + (1.0f - alpha) * st->corr_yy;
  st->corr_yy = std::max(st->corr_yy, 1.0f);
  st->corr_ey = std::max(st->corr_ey, kLeakMin * st->corr_yy);
  st->corr_ey = std::min(st->corr_ey, st->corr_yy);
  st->leak = st->corr_ey / st->corr_yy;

  float residual_ratio =
      (0.0001f * far_energy + 3.0f * st->leak * echo_energy) / err_energy;
  const float echo_in_error = cross_energy * cross_energy / (1.0f + err_energy * echo_energy);
  residual_ratio = std::min(std::max(residual_ratio, echo_in_error), kResidualRatioMax);

  if (!st->adapted && st->adapt_sum > M && st->leak * echo_energy > 0.03f * echo_energy)
    st->adapted = 1;

  if (st->adapted) {
    for (int k = 0; k <= n; ++k) {
      const float e_k = st->err_power[k] + 1.0f;
      const float r = std::min(st->leak * st->echo_power[k], 0.5f * e_k);
      st->step[k] =
          (0.7f * r + 0.3f * residual_ratio * e_k) / (e_k * st->far_power[k] + 10.0f);
    }
  } else {
    // Fixed rate, normalised by the far power. The smoothed far power lags
    // the far end by some 60 blocks, so at the first far-end speech it is
    // far below the power being filtered and the step would be tens of
    // times too large (the filter diverges and stays diverged); the current
    // block's power bounds it from below.
    for (int k = 0; k <= n; ++k)
      st->step[k] = 1.0f / (std::max(st->far_power[k], st->far_block_power[k]) + 10.0f);
    st->adapt_sum += 1.0f;
  }

  if (st->adapted) {
    // Proportionate step: blocks holding more of the echo path adapt faster.
    float max_p = 1.0f, sum_p = 1.0f;
    for (int j = 0; j < M; ++j) {
      st->block_step[j] = sqrtf(1.0f + st->w_energy[j]);
      max_p = std::max(max_p, st->block_step[j]);
    }
    for (int j = 0; j < M; ++j) {
      st->block_step[j] += 0.1f * max_p;
      sum_p += st->block_step[j];
    }
    for (int j = 0; j < M; ++j) st->block_step[j] = 0.99f * st->block_step[j] / sum_p;
  }

  if (st->saturation_hold > 0) {
    st->saturation_hold -= 1;
    return;
  }
  for (int j = M - 1; j >= 0; --j) {
    float* Wj = st->W + j * S;
    const float* Xj = mdf_far_block(st, j);
    st->w_energy[j] =
        weighted_update(Xj, Xj + P, st->E, st->E + P, st->step, st->block_step[j], Wj, Wj + P, P);
  }
}

int speex_echo_ctl(MdfState* st, int request, void* ptr) {
  if (!st || !ptr) return -1;
  switch (request) {
    case kMdfGetFrameSize:
      *static_cast<int*>(ptr) = st->n;
      return 0;
    case kMdfSetSamplingRate: {
      const int rate = *static_cast<int*>(ptr);
      if (rate <= 0) return -1;
      set_sample_rate(st, rate);
      return 0;
    }
    case kMdfGetSamplingRate:
      *static_cast<int*>(ptr) = st->sample_rate;
      return 0;
    case kMdfGetImpulseResponseSize:
      *static_cast<int*>(ptr) = st->M * st->n;
      return 0;
    case kMdfGetImpulseResponse: {
      int* filt = static_cast<int*>(ptr);
      for (int j = 0; j < st->M; ++j) {
        pack(st->W + j * st->S, st->packed, st->n, st->P);
        qk::pfft::inverse(st->fft, st->packed, st->scratch);
        for (int i = 0; i < st->n; ++i) {
          // Saturate instead of overflowing the conversion.
          const float v = 32767.0f * st->scratch[i];
          int tap = 0;
          if (v >= 2147483520.0f)
            tap = INT_MAX;
          else if (v <= -2147483648.0f)
            tap = INT_MIN;
          else if (v == v)
            tap = static_cast<int>(v);
          filt[j * st->n + i] = tap;
        }
      }
      return 0;
    }
    default:
      fprintf(stderr, "warning: %s %d\n", "Unknown speex_echo_ctl request: ", request);
      return -1;
  }
}

}  // namespace webrtc
