// Combined noise suppressor: one channel per instance, 320-point frames at
// hop 160, with the DNN mask (mode 1), the OM-LSA suppressor (mode 2) or a
// two-microphone phase-coherence filter (any other mode).
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "blocks.h"
#include "engine_log.h"

using namespace qk::vc2;

namespace {

// Creation and reset both take their settings from here, so a reset suppressor gets the same
// settings and log sink as a new one.
qk::omlsa::OmlsaParams omlsa_params() {
  qk::omlsa::OmlsaParams p = qk::omlsa::voxcore2_params();
  p.log = front_log_print;
  return p;
}

// Everything but the sub-objects, as after creation.
void clear_cns(CnsState* st) {
  std::memset(st->in_hist, 0, sizeof st->in_hist);
  std::memset(st->side_hist, 0, sizeof st->side_hist);
  std::memset(st->gain_hist, 0, sizeof st->gain_hist);
  std::memset(st->floored_hist, 0, sizeof st->floored_hist);
  std::memset(st->cross, 0, sizeof st->cross);
  std::memset(st->PX, 0, sizeof st->PX);
  std::memset(st->PY, 0, sizeof st->PY);
  std::memset(st->C, 0, sizeof st->C);
  // The mask floor that holds until qorvak_aiot_config writes mask_min into the third instance. A
  // reset puts 0.3 back.
  st->mask_floor = 0.3f;
  st->spacing = 0.05f;
  st->cross_alpha = 0.5f;
  // 75 degrees in radians. Its cosine, about 0.259, scales every phase limit below.
  st->sector = 1.3089969f;
  const double c = std::cos(st->sector);
  // Largest phase difference that still passes, per bin of 50 Hz. Bin 20 is 1000 Hz: 0.259 * 2 pi
  // * 1000 * 0.05 / 343 is about 0.24 rad. The limit grows in step with k and is 0 at bin 0.
  for (int k = 0; k < kBins; ++k)
    st->limit[k] = static_cast<float>(c * 2.0 * M_PI * (k * 16000.0 * 0.5 / 160.0) * st->spacing / 343.0);
  st->coh_alpha = 0.93f;
  qk::dnn::dnn2_reset(&st->dnn, 16000, nullptr, front_log_print);
}

// Without a transform the suppressor passes its channel through at once.
void pass_through(const float* in, float* gain_signal, float* floored_signal, float* mask) {
  // Writes only the two time signals and the mask. The output spectra keep whatever they held
  // before.
  std::memcpy(gain_signal, in, kFrame * sizeof(float));
  std::memcpy(floored_signal, in, kFrame * sizeof(float));
  for (int k = 0; k < kBins; ++k) mask[k] = 1.0f;
}

}  // namespace

CnsState* arrayProcessCNS_create() {
  auto* st = alloc_block<CnsState>("ns Init error\n");
  if (st) arrayProcessCNS_init(st);
  return st;
}

// Makes new sub-objects, so it belongs on a fresh block only: a second call would overwrite the
// pointers without freeing what they own. Use arrayProcessCNS_reset for a state already in use.
void arrayProcessCNS_init(CnsState* st) {
  st->omlsa = qk::omlsa::create(omlsa_params());
  st->fft = Qorvak_spxfft_init(320);
  if (!st->fft) front_log_print("Init spx_fft error!");
  clear_cns(st);
}

// Keeps the transform and the estimator and clears only what they remember. An estimator that
// could not be made stays missing.
void arrayProcessCNS_reset(CnsState* st) {
  if (st->omlsa) qk::omlsa::init(st->omlsa, omlsa_params());
  clear_cns(st);
}

void arrayProcessCNS_free(CnsState* st) {
  if (!st) return;
  qk::omlsa::destroy(st->omlsa);
  Qorvak_spxfft_destroy(st->fft);
  std::free(st);
}

// Works on st->X, which arrayProcessCNS_process must have filled for this frame. The network sees
// a copy scaled by 1/32767; its gains are applied to the unscaled X, so nothing has to be scaled
// back.
void cns_dnn_gains(CnsState* st, float power, float* gain_spec, float* gain_signal, float* floored_spec,
                   float* floored_signal, float* mask) {
  const float* X = st->X;
  for (int i = 0; i < 2 * kBins; ++i) st->Xs[i] = X[i] / 32767.0f;
  std::memset(st->zeros, 0, sizeof st->zeros);
  // Xs is both input and output here. What the network writes to it is not used; the gains are
  // read from mask_out and post_gain_out.
  qk::dnn::dnn2_run(&st->dnn, 16000, st->Xs, st->zeros, st->Xs);
  const float* m = st->dnn.mask_out;
  const float* pg = st->dnn.post_gain_out;
  for (int k = 0; k < kFrame; ++k) mask[k] = m[k];
  mask[kFrame] = 0.0f;
  for (int k = 0; k < kFrame; ++k) {
    // The power bends the post gain: a gain of 0.25 stays 0.25 at power 1 and becomes 0.5 at power
    // 0.5. The floored copy uses the plain mask, so with a floor of 0.3 a mask of 0.1 gives 0.3.
    const float g = std::pow(pg[k], power);
    const float f = std::max(m[k], st->mask_floor);
    gain_spec[2 * k] = X[2 * k] * g;
    gain_spec[2 * k + 1] = X[2 * k + 1] * g;
    floored_spec[2 * k] = X[2 * k] * f;
    floored_spec[2 * k + 1] = X[2 * k + 1] * f;
  }
  // The loops above cover bins 0 to 159. The last bin has no gain, so both spectra carry it
  // unchanged although its mask entry is 0.
  gain_spec[2 * kFrame] = floored_spec[2 * kFrame] = X[2 * kFrame];
  gain_spec[2 * kFrame + 1] = floored_spec[2 * kFrame + 1] = X[2 * kFrame + 1];
  // Each output has its own overlap history, so the two signals do not mix. st->frame is scratch
  // shared by both calls.
  synthesise_hop(st->fft, gain_spec, kFrame, st->frame, st->gain_hist, gain_signal);
  synthesise_hop(st->fft, floored_spec, kFrame, st->frame, st->floored_hist, floored_signal);
}

void cns_phase_coherence(CnsState* st, float* floored_spec, float* floored_signal) {
  const float* X = st->X;
  const float* X0 = st->X0;
  const float* X1 = st->X1;
  const float a = st->cross_alpha, c = st->coh_alpha;
  for (int k = 0; k < kBins; ++k) {
    const float r0 = X0[2 * k], i0 = X0[2 * k + 1], r1 = X1[2 * k], i1 = X1[2 * k + 1];
    // Smoothed X0 times the conjugate of X1. Its angle is the phase of microphone 0 minus that of
    // microphone 1.
    st->cross[2 * k] = a * st->cross[2 * k] + (1.0f - a) * (r0 * r1 + i0 * i1);
    st->cross[2 * k + 1] = a * st->cross[2 * k + 1] + (1.0f - a) * (i0 * r1 - r0 * i1);
    const double theta = std::atan2(static_cast<double>(st->cross[2 * k + 1]), static_cast<double>(st->cross[2 * k]));
    float g = st->limit[k] > std::fabs(theta) ? 1.0f : 0.0f;
    // A NaN angle fails the comparison above and would shut the bin; it is opened instead.
    if (!std::isfinite(theta)) g = 1.0f;
    const float yr = g * r0, yi = g * i0;
    const float xr = X[2 * k], xi = X[2 * k + 1];
    st->PX[k] = c * st->PX[k] + (1.0f - c) * (xr * xr + xi * xi);
    st->PY[k] = c * st->PY[k] + (1.0f - c) * (yr * yr + yi * yi);
    st->C[2 * k] = c * st->C[2 * k] + (1.0f - c) * (xr * yr + xi * yi);
    st->C[2 * k + 1] = c * st->C[2 * k + 1] + (1.0f - c) * (xi * yr - xr * yi);
    // Squared coherence between the input and the gated microphone 0. While the gate stays shut
    // and the input is steady, the top falls by 0.93 squared per frame and PY by 0.93, so the
    // ratio fades by about 0.93 a frame instead of dropping at once. The small constant makes
    // silence 0 rather than 0/0.
    float coh = (st->C[2 * k] * st->C[2 * k] + st->C[2 * k + 1] * st->C[2 * k + 1]) / (st->PY[k] * st->PX[k] + 1e-26f);
    // Full coherence gives weight 1, so a bin whose statistics are not finite passes unchanged.
    if (!std::isfinite(coh)) coh = 1.0f;
    coh = std::min(std::max(coh, 0.0f), 1.0f);
    st->coh[k] = coh;
    // The exponent grows with frequency: 2 at bin 0 and 3 at bin 120, where the root is 0.5. A
    // coherence of 0.5 therefore weighs 0.25 at bin 0 and 0.125 at bin 120.
    const float w = std::pow(coh, 2.0f * (1.0f + std::sqrt(k * 0.0020833334f)));
    floored_spec[2 * k] = xr * w;
    floored_spec[2 * k + 1] = xi * w;
  }
  synthesise_hop(st->fft, floored_spec, kFrame, st->frame, st->floored_hist, floored_signal);
}

int arrayProcessCNS_process(CnsState* st, const float* side, const float* in, float* gain_spec, float* gain_signal,
                            float* floored_spec, float* floored_signal, float power, float* mask, int mode) {
  if (!st->fft) {
    pass_through(in, gain_signal, floored_signal, mask);
    return 0;
  }
  analyse_hop(st->fft, st->in_hist, in, kFrame, st->frame, st->X);
  // The side input holds two channels of 160 samples back to back. All three inputs are analysed
  // in every mode, so their histories are current when the mode changes.
  analyse_hop(st->fft, st->side_hist[0], side, kFrame, st->frame, st->X0);
  analyse_hop(st->fft, st->side_hist[1], side + kFrame, kFrame, st->frame, st->X1);
  if (mode == 1) {
    cns_dnn_gains(st, power, gain_spec, gain_signal, floored_spec, floored_signal, mask);
  } else if (mode == 2) {
    // Without its estimator the mode is unavailable: nothing is written.
    if (st->omlsa) qk::omlsa::process(st->omlsa, st->X, gain_spec, mask);
  } else {
    cns_phase_coherence(st, floored_spec, floored_signal);
  }
  return 0;
}
