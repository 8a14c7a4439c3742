// Online independent vector analysis of the two echo-cancelled channels:
// per bin a 2x2 demixing matrix re-solved in closed form every block from
// two covariances, each weighted by its output's energy over all bins.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "blocks.h"
#include "engine_log.h"
#include "qk_demix2x2.h"

using namespace qk::vc2;

namespace {

void reset_matrices(BssState* st) {
  for (int k = 0; k < kBssBins; ++k) {
    set_identity(st->W[k], 1.0f);
    set_identity(st->V[0][k], 0.001f);
    set_identity(st->V[1][k], 0.001f);
  }
}

}  // namespace

BssState* arrayProcessBSS_create() {
  auto* st = alloc_block<BssState>("bss Init error\n");
  if (!st) return nullptr;
  arrayProcessBSS_init(st);
  if (!st->fft) {
    std::free(st);
    return nullptr;
  }
  return st;
}

void arrayProcessBSS_init(BssState* st) {
  QorvakFftSetup* fft = st->fft;
  std::memset(st, 0, sizeof(BssState));
  st->fft = fft ? fft : Qorvak_spxfft_init(kBssN);
  if (!st->fft) front_log_print("Init spx_fft error!");
  st->alpha = 0.9998f;
  st->gamma = 0.2f;
  reset_matrices(st);
}

void arrayProcessBSS_reset(BssState* st) { arrayProcessBSS_init(st); }

void arrayProcessBSS_free(BssState* st) {
  if (!st) return;
  Qorvak_spxfft_destroy(st->fft);
  std::free(st);
}

int arrayProcessBSS_process(BssState* st, float* in, float* spec_out, float* out) {
  st->block_count += 1;
  for (int i = 0; i < 2 * kBssBlock; ++i) in[i] *= 1.0f / 32768.0f;
  for (int c = 0; c < 2; ++c) analyse_hop(st->fft, st->ana_hist[c], in + c * kBssBlock, kBssBlock, st->frame, st->X[c]);
  if (st->block_count == 1) {
    for (int c = 0; c < 2; ++c)
      for (int i = 0; i < 2 * kBssBins; ++i) st->X[c][i] = 0.1f;
  }

  const float* X0 = st->X[0];
  const float* X1 = st->X[1];
  for (int s = 0; s < 2; ++s) {
    float* Y = spec_out + s * 2 * kBssBins;
    double r = 0.0;
    for (int k = 0; k < kBssBins; ++k) {
      const float* w = st->W[k] + 4 * s;
      const float x0r = X0[2 * k], x0i = X0[2 * k + 1], x1r = X1[2 * k], x1i = X1[2 * k + 1];
      const float yr = w[0] * x0r - w[1] * x0i + w[2] * x1r - w[3] * x1i;
      const float yi = w[0] * x0i + w[1] * x0r + w[2] * x1i + w[3] * x1r;
      Y[2 * k] = yr;
      Y[2 * k + 1] = yi;
      r += static_cast<double>(yr) * yr + static_cast<double>(yi) * yi;
    }
    const float a = st->alpha;
    const float phi = static_cast<float>((1.0 - a) * std::pow(r + 0.01, (st->gamma - 2.0) / 2.0));
    for (int k = 0; k < kBssBins; ++k) {
      float* V = st->V[s][k];
      const float x0r = X0[2 * k], x0i = X0[2 * k + 1], x1r = X1[2 * k], x1i = X1[2 * k + 1];
      // x x^H: [|x0|^2, x0 conj(x1); x1 conj(x0), |x1|^2]
      const float c01r = x0r * x1r + x0i * x1i;
      const float c01i = x0i * x1r - x0r * x1i;
      V[0] = a * V[0] + phi * (x0r * x0r + x0i * x0i);
      V[1] = a * V[1];
      V[2] = a * V[2] + phi * c01r;
      V[3] = a * V[3] + phi * c01i;
      V[4] = a * V[4] + phi * c01r;
      V[5] = a * V[5] - phi * c01i;
      V[6] = a * V[6] + phi * (x1r * x1r + x1i * x1i);
      V[7] = a * V[7];
    }
  }

  // Any NaN or infinity in the new demixing resets the separation: an
  // infinite matrix would otherwise reach the audio unnoticed.
  bool finite = true;
  for (int k = 0; k < kBssBins; ++k) {
    const auto r = qk::demix::solve2x2(st->V[0][k], st->V[1][k], st->W[k],
                                        qk::demix::DiscRule::KeepAtOrBelowZero, 1e-26);
    if (r == qk::demix::Result::NonFinite) finite = false;
  }
  if (!finite) {
    front_log_print("diver frm = %d \n", static_cast<int>(st->block_count));
    st->diverged = 1;
    std::memset(st->syn_hist, 0, sizeof st->syn_hist);
    reset_matrices(st);
  } else {
    st->diverged = 0;
  }

  for (int s = 0; s < 2; ++s) {
    const float* Y = spec_out + s * 2 * kBssBins;
    Qorvak_spx_check_nan(st->fft, Y, "arrayProcessBSS_process-output_spec");
    synthesise_hop(st->fft, Y, kBssBlock, st->frame, st->syn_hist[s], out + s * kBssBlock, 32768.0f);
  }
  return 0;
}
