// The engine's alternative echo canceller (a frequency-domain Kalman-style
// filter) at 16 kHz on 2 x 160 planar frames with two references; the MDF
// canceller and the residual-echo stage live in engines/common.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "blocks.h"
#include "engine_log.h"

using namespace qk::vc2;

namespace {
inline float mag2(const float* s, int k) { return s[2 * k] * s[2 * k] + s[2 * k + 1] * s[2 * k + 1]; }
}  // namespace

// ---- Alternative canceller ---------------------------------------------

namespace {

constexpr float kScaleIn = 1.0f / 32768.0f;
constexpr float kErrSmooth = 0.85f;
constexpr float kPSmooth = 0.995f;

// P must start above zero. The step size is proportional to P, so with both P and W at zero the
// update would stay zero and the filter would never start to adapt.
void clear_linear(AecNlp* st) {
  std::memset(st->P_E, 0, sizeof st->P_E);
  std::memset(st->X, 0, sizeof st->X);
  std::memset(st->W, 0, sizeof st->W);
  float* P = &st->P[0][0][0][0];
  for (size_t i = 0; i < sizeof st->P / sizeof(float); ++i) P[i] = 1.0f;
}

// Block j of the reference history, where j = 0 is the newest spectrum and j = 1 the one a frame
// earlier. Moving x_head ages all blocks without copying them.
inline float* alt_block(AecNlp* st, int c, int j) { return st->X[c][(st->x_head + j) % kAltBlocks]; }

// A finite value times 0 is 0, while an infinity or a NaN gives NaN, so one comparison at the end
// covers the array and large values cannot overflow the sum. This relies on strict floating-point
// rules: under fast-math the product may be folded to 0.
bool finite_sum(const float* v, int n) {
  float s = 0.0f;
  for (int i = 0; i < n; ++i) s += v[i] * 0.0f;
  return s == 0.0f;
}

}  // namespace

AecNlp* aecNlp_create() {
  auto* st = static_cast<AecNlp*>(std::calloc(1, sizeof(AecNlp)));
  if (st) st->fft = Qorvak_spxfft_init(320);
  if (!st || !st->fft) {
    front_log_print("aec Init error\n");
    // st may be null here, which aecNlp_free accepts.
    aecNlp_free(st);
    return nullptr;
  }
  aecNlp_init(st);
  return st;
}

// Leaves the transform alone, which is why aecNlp_reset can call it on a state in use.
void aecNlp_init(AecNlp* st) {
  std::memset(st->ref_hist, 0, sizeof st->ref_hist);
  clear_linear(st);
  st->x_head = 0;
  st->S_mic = st->S_err = 0.0f;
  st->fault_logged = 0;
  residualEcho_init(&st->residual, &qk::lsa::e1_gsl);
  st->residual_min = 0.5f;
}

void aecNlp_reset(AecNlp* st) { aecNlp_init(st); }

void aecNlp_free(AecNlp* st) {
  if (!st) return;
  Qorvak_spxfft_destroy(st->fft);
  residualEcho_release(&st->residual);
  std::free(st);
}

int aecNlp_process(AecNlp* st, const float* ref, const float* mic, float* linear_out, float* out, int far_active) {
  for (int c = 0; c < 2; ++c)
    for (int i = 0; i < kFrame; ++i) {
      st->r[c][i] = ref[c * kFrame + i] * kScaleIn;
      st->x[c][i] = mic[c * kFrame + i] * kScaleIn;
    }
  // The slot of the oldest block takes the newest spectrum.
  st->x_head = (st->x_head + kAltBlocks - 1) % kAltBlocks;
  // Each spectrum covers the previous 160 reference samples followed by the new 160, the overlap
  // that the filtering below needs.
  for (int c = 0; c < 2; ++c) {
    std::memcpy(st->frame, st->ref_hist[c], sizeof st->ref_hist[c]);
    std::memcpy(st->frame + kFrame, st->r[c], sizeof st->r[c]);
    std::memcpy(st->ref_hist[c], st->r[c], sizeof st->r[c]);
    Qorvak_spxfft_float(st->fft, st->frame, alt_block(st, c, 0));
  }

  for (int m = 0; m < 2; ++m) {
    // Echo estimate and error.
    std::memset(st->Y, 0, sizeof st->Y);
    for (int c = 0; c < 2; ++c)
      for (int j = 0; j < kAltBlocks; ++j) {
        const float* X = alt_block(st, c, j);
        const float* W = st->W[m][c][j];
        for (int k = 0; k < kBins; ++k) {
          st->Y[2 * k] += X[2 * k] * W[2 * k] - X[2 * k + 1] * W[2 * k + 1];
          st->Y[2 * k + 1] += X[2 * k] * W[2 * k + 1] + X[2 * k + 1] * W[2 * k];
        }
      }
    Qorvak_spx_check_nan(st->fft, st->Y, "Yfb");
    Qorvak_spxIfft_float(st->fft, st->Y, st->frame);
    float* e = linear_out + m * kFrame;
    // Only the second half of the inverse transform is a true linear convolution; the first half
    // contains wrapped-around samples and is dropped.
    for (int i = 0; i < kFrame; ++i) e[i] = st->x[m][i] - st->frame[kFrame + i];
    // The error sits in the second half behind zeros, in line with the samples the estimate was
    // valid for.
    std::memset(st->frame, 0, kFrame * sizeof(float));
    std::memcpy(st->frame + kFrame, e, kFrame * sizeof(float));
    Qorvak_spxfft_float(st->fft, st->frame, st->E);
    float* PE = st->P_E[m];
    for (int k = 0; k < kBins; ++k) PE[k] = kErrSmooth * PE[k] + (1.0f - kErrSmooth) * mag2(st->E, k);

    for (int c = 0; c < 2; ++c) {
      // Summed over all blocks before the next loop changes any P, so every block's step is
      // divided by the same total.
      for (int k = 0; k < kBins; ++k) st->Psum[k] = 0.0f;
      for (int j = 0; j < kAltBlocks; ++j) {
        const float* X = alt_block(st, c, j);
        const float* P = st->P[m][c][j];
        for (int k = 0; k < kBins; ++k) st->Psum[k] += mag2(X, k) * P[k];
      }
      for (int j = 0; j < kAltBlocks; ++j) {
        const float* X = alt_block(st, c, j);
        float* P = st->P[m][c][j];
        float* W = st->W[m][c][j];
        float* Phi = st->Phi;
        double f[kBins];
        for (int k = 0; k < kBins; ++k) {
          // The step shrinks as the error power grows. With P = 1, a block power of 1, Psum = 2
          // and PE = 1 it is about 0.333, and f below becomes about 0.667. The constant keeps
          // silence from dividing 0 by 0.
          const float mu = P[k] / (st->Psum[k] + PE[k] + 0.001f);
          const double x2 = mag2(X, k);
          // A block that holds nearly all of Psum can bring this close to 0. The floor of 0.1
          // keeps its P from collapsing in one frame.
          f[k] = std::fmax(1.0 - static_cast<double>(mu) * x2, 0.1);
          const float xr = X[2 * k], xi = X[2 * k + 1], er = st->E[2 * k], ei = st->E[2 * k + 1];
          // The step times the conjugate of X times the error: the correction for this block's
          // weights.
          Phi[2 * k] = mu * (xr * er + xi * ei);
          Phi[2 * k + 1] = mu * (xr * ei - xi * er);
        }
        Qorvak_spx_check_nan(st->fft, Phi, "PP");
        Qorvak_spxIfft_float(st->fft, Phi, st->frame);
        // Keeps the first 160 taps of the correction and zeroes the rest. Without this the weights
        // would grow taps that wrap around, and the second half of the echo estimate would no
        // longer be valid.
        std::memset(st->frame + kFrame, 0, kFrame * sizeof(float));
        Qorvak_spxfft_float(st->fft, st->frame, Phi);
        for (int k = 0; k < 2 * kBins; ++k) W[k] += Phi[k];
        // Must follow the weight update, as it uses the new W. The f term shrinks P as the block
        // adapts, and the small share of the weight's power keeps P from dying out: P = 1 with f =
        // 0.1 and W = 0 becomes 0.0995.
        for (int k = 0; k < kBins; ++k)
          P[k] = static_cast<float>((1.0f - kPSmooth) * mag2(W, k) + kPSmooth * f[k] * P[k]);
      }
    }

    // Divergence test on the smoothed frame energies.
    std::memset(st->frame, 0, kFrame * sizeof(float));
    // The microphone is padded just like the error, so the two energies compare directly. Y is
    // free to reuse because the echo estimate has already been subtracted.
    std::memcpy(st->frame + kFrame, st->x[m], kFrame * sizeof(float));
    Qorvak_spxfft_float(st->fft, st->frame, st->Y);
    float smic = 0.0f, serr = 0.0f;
    for (int k = 0; k < kBins; ++k) {
      smic += mag2(st->Y, k);
      serr += mag2(st->E, k);
    }
    const float a = 1.0f - 0.98f;
    st->S_mic = 0.98f * st->S_mic + a * smic;
    st->S_err = 0.98f * st->S_err + a * serr;
    // One bad sample would otherwise leave these energies, or the
    // uncertainties, NaN for good and the filter stuck.
    const bool broken = !std::isfinite(st->S_mic) || !std::isfinite(st->S_err) || !finite_sum(st->Psum, kBins) ||
                        !finite_sum(&st->W[m][0][0][0], 2 * kAltBlocks * kBins * 2);
    if (broken) {
      // Logged once per init or reset, however often the filter breaks.
      if (!st->fault_logged) front_log_print("aec: state not finite, filter reset\n");
      st->fault_logged = 1;
      clear_linear(st);
      st->S_mic = st->S_err = 0.0f;
      continue;
    }
    const float dmic = std::log10(static_cast<float>(static_cast<double>(st->S_mic) + 1e-6));
    const float derr = std::log10(static_cast<float>(static_cast<double>(st->S_err) + 1e-6));
    // True when the error holds about twice the microphone's energy or more while the far end is
    // active: energies of 1 and 2.1 give -3.2 dB. The clear wipes the weights of both microphones
    // and the reference spectra, not just those of m.
    if (10.0f * dmic - 10.0f * derr < -3.0f && far_active) clear_linear(st);
  }

  // Blocks move one place older: done by the ring at the next frame.

  std::memcpy(out, linear_out, 2 * kFrame * sizeof(float));
  // Runs in place on the copy of the linear output. It must come before the scaling below, while
  // out and st->x are both on the scale of 1.
  residualEcho_process(&st->residual, st->x[0], out, st->residual_min);
  for (int i = 0; i < 2 * kFrame; ++i) {
    linear_out[i] *= 32768.0f;
    out[i] *= 32768.0f;
  }
  return 1;
}
