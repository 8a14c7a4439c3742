/*
 * Turns each block of two channels into spectra, applies the 2x2 demixing matrices left by the
 * block before, and transforms the two results back to samples. Only after the outputs are formed
 * are the covariances updated and the matrices solved, so a block is separated with what earlier
 * blocks taught. Matrices, covariances and overlap histories live in the state between calls and
 * must be initialised before the first block.
 */
#include "iva2.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine_log.h"
#include "hop_window.h"

namespace qk::eng {

namespace {

// The eight floats are four complex entries in row order, so indices 0 and 6 are the real parts of
// the diagonal.
void set_identity(float* m, float diag) {
  std::memset(m, 0, 8 * sizeof(float));
  m[0] = diag;
  m[6] = diag;
}

}  // namespace

void iva_reset_matrices(IvaState* st) {
  const int bins = st->settings->hop + 1;
  for (int k = 0; k < bins; ++k) {
    set_identity(st->W[k], 1.0f);
    // A small diagonal instead of zero leaves each starting covariance invertible.
    set_identity(st->V[0][k], 0.001f);
    set_identity(st->V[1][k], 0.001f);
  }
}

IvaState* iva_create(const IvaSettings& settings, const char* failure) {
  auto* st = static_cast<IvaState*>(std::calloc(1, sizeof(IvaState)));
  if (!st) {
    front_log_print("%s", failure);
    return nullptr;
  }
  iva_init(st, settings);
  return st;
}

void iva_init(IvaState* st, const IvaSettings& settings) {
  // The transform pointer is read before the record is cleared, so the caller must pass either a
  // null or a valid one; iva_create gets null from calloc.
  QorvakFftSetup* fft = st->fft;
  std::memset(st, 0, sizeof(IvaState));
  st->settings = &settings;
  st->fft = fft ? fft : Qorvak_spxfft_init(2 * settings.hop);
  if (!st->fft) front_log_print("Init spx_fft error!");
  st->alpha = settings.alpha;
  st->gamma = settings.gamma;
  iva_reset_matrices(st);
}

void iva_free(IvaState* st) {
  if (!st) return;
  Qorvak_spxfft_destroy(st->fft);
  std::free(st);
}

int iva_process(IvaState* st, float* in, float* spec_out, float* out) {
  const IvaSettings& set = *st->settings;
  const int hop = set.hop;
  const int bins = hop + 1;
  if (!st->fft) {
    std::memset(spec_out, 0, 2 * bins * 2 * sizeof(float));
    std::memset(out, 0, 2 * hop * sizeof(float));
    return 0;
  }
  st->block_count += 1;
  if (set.in_scale != 1.0f) {
    for (int i = 0; i < 2 * hop; ++i) in[i] *= set.in_scale;
  }
  for (int c = 0; c < 2; ++c) analyse_hop(st->fft, st->ana_hist[c], in + c * hop, hop, st->frame, st->X[c]);
  // The first block's spectra are replaced by a constant, so with identity matrices both outputs
  // are 0.1 + 0.1i in every bin.
  if (st->block_count == 1) {
    for (int c = 0; c < 2; ++c)
      for (int i = 0; i < 2 * bins; ++i) st->X[c][i] = 0.1f;
  }

  const float* X0 = st->X[0];
  const float* X1 = st->X[1];
  for (int s = 0; s < 2; ++s) {
    float* Y = spec_out + s * 2 * bins;
    double r = 0.0;
    for (int k = 0; k < bins; ++k) {
      const float* w = st->W[k] + 4 * s;
      const float x0r = X0[2 * k], x0i = X0[2 * k + 1], x1r = X1[2 * k], x1i = X1[2 * k + 1];
      const float yr = w[0] * x0r - w[1] * x0i + w[2] * x1r - w[3] * x1i;
      const float yi = w[0] * x0i + w[1] * x0r + w[2] * x1i + w[3] * x1r;
      Y[2 * k] = yr;
      Y[2 * k + 1] = yi;
      r += static_cast<double>(yr) * yr + static_cast<double>(yi) * yi;
    }
    const float a = st->alpha;
    // For gamma below 2 a louder output gets a smaller weight: with alpha 0.96, gamma 1 and r =
    // 99.99, phi is 0.04 * 100^-0.5 = 0.004. The added 0.01 keeps the power finite for a silent
    // block.
    const float phi = static_cast<float>((1.0 - a) * std::pow(r + 0.01, (st->gamma - 2.0) / 2.0));
    for (int k = 0; k < bins; ++k)
      qk::demix::covariance_update(st->V[s][k], a, phi, X0[2 * k], X0[2 * k + 1], X1[2 * k], X1[2 * k + 1]);
  }

  // Any NaN or infinity in the new demixing resets the separation: an
  // infinite matrix would otherwise reach the audio unnoticed.
  bool finite = true;
  for (int k = 0; k < bins; ++k) {
    const auto r = qk::demix::solve2x2(st->V[0][k], st->V[1][k], st->W[k], set.disc_rule, set.solve_eps);
    if (r == qk::demix::Result::NonFinite) finite = false;
  }
  // One bad bin resets all bins. This block's spectra came from the earlier matrices and are still
  // synthesised below, on a cleared overlap; block_count runs on.
  if (!finite) {
    front_log_print("diver frm = %d \n", static_cast<int>(st->block_count));
    std::memset(st->syn_hist, 0, sizeof st->syn_hist);
    iva_reset_matrices(st);
  }
  if (set.flag_divergence) st->diverged = finite ? 0 : 1;

  for (int s = 0; s < 2; ++s) {
    const float* Y = spec_out + s * 2 * bins;
    Qorvak_spx_check_nan(st->fft, Y, "arrayProcessBSS_process-output_spec");
    synthesise_hop(st->fft, Y, hop, st->frame, st->syn_hist[s], out + s * hop, set.out_scale);
  }
  return 0;
}

}  // namespace qk::eng
