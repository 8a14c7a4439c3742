/*
 * Turns microphone frames into separated, beamformed, noise-reduced and level-controlled audio,
 * one plain record per stage. Separation is handed to the shared routine. The beamformer and the
 * suppressor analyse a 160-sample hop into 161 bins, change the bins and synthesise the result by
 * overlap, while the gain control starts from a spectrum it is given. These three get zeroed
 * memory from create, which then runs init; init keeps a transform that is already there, so it
 * doubles as the reset. History and overlap live in the record, so a stream needs its own record
 * and its frames in order.
 */
#include "blocks.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine_log.h"
#include "hop_window.h"
#include "qk_demix2x2.h"

using namespace qk::wake;

namespace {

// The memory must come back zeroed: the init functions test the transform pointer before anything
// has set it, and null is what tells them to make one.
template <class T>
T* alloc_block(const char* failure) {
  auto* st = static_cast<T*>(std::calloc(1, sizeof(T)));
  if (!st) front_log_print("%s", failure);
  return st;
}

// Keeps the transform a block already has (a reset keeps it).
QorvakFftSetup* keep_or_make(QorvakFftSetup* fft) {
  // After a failed attempt the pointer stays null, so a later init tries again.
  if (fft) return fft;
  fft = Qorvak_spxfft_init(2 * kFrame);
  if (!fft) front_log_print("Init spx_fft error!");
  return fft;
}

// Entries are (re, im) pairs in row order, so 0 and 6 are the real parts of the diagonal.
void set_identity(float* m) {
  std::memset(m, 0, 8 * sizeof(float));
  m[0] = 1.0f;
  m[6] = 1.0f;
}

}  // namespace

// ---- Separation ----------------------------------------------------------

BssState* arrayProcessBSS_create() {
  BssState* st = qk::eng::iva_create(kWakeIva, "bss Init error\n");
  // A separation record without a transform counts as a failure here, whereas the other blocks
  // keep such a record and take a fallback path in process.
  if (st && !st->fft) {
    std::free(st);
    return nullptr;
  }
  return st;
}

void arrayProcessBSS_init(BssState* st) { qk::eng::iva_init(st, kWakeIva); }

void arrayProcessBSS_free(BssState* st) { qk::eng::iva_free(st); }

int arrayProcessBSS_process(BssState* st, float* in, float* spec_out, float* out) {
  return qk::eng::iva_process(st, in, spec_out, out);
}

// ---- Beamformer ------------------------------------------------------------

BeamState* arrayProcessBeamfrom_create() {
  auto* st = alloc_block<BeamState>("array Init error\n");
  if (st) arrayProcessBeamfrom_init(st);
  return st;
}

void arrayProcessBeamfrom_init(BeamState* st) {
  st->frame_count = 0;
  // At 0.995 a frame's weight in the noise estimate fades over roughly 1 / (1 - 0.995) = 200
  // frames.
  st->factor = 0.995f;
  st->fft = keep_or_make(st->fft);
  std::memset(st->hist, 0, sizeof st->hist);
  std::memset(st->overlap, 0, sizeof st->overlap);
  for (int k = 0; k < kBins; ++k) {
    set_identity(st->P[k]);
    set_identity(st->R[k]);
  }
}

void arrayProcessBeamfrom_free(BeamState* st) {
  if (!st) return;
  Qorvak_spxfft_destroy(st->fft);
  std::free(st);
}

int arrayProcessBeamfrom_process(BeamState* st, const float* mask, float exponent, const float* in,
                                 float* spec_out, float* out) {
  st->frame_count += 1;
  if (!st->fft) {
    std::memset(spec_out, 0, 2 * kBins * sizeof(float));
    std::memset(out, 0, kFrame * sizeof(float));
    return 1;
  }
  for (int c = 0; c < 2; ++c) qk::eng::analyse_hop(st->fft, st->hist[c], in + c * kFrame, kFrame, st->frame, st->X[c]);
  const float lam = st->factor;
  for (int f = 0; f < kBins; ++f) {
    const float x0r = st->X[0][2 * f], x0i = st->X[0][2 * f + 1];
    const float x1r = st->X[1][2 * f], x1i = st->X[1][2 * f + 1];
    const float m = mask[f];
    const float nw = 1.0f - m;
    float* P = st->P[f];
    // u = (1 - m) P x; v = x^H P.
    const float pxr0 = P[0] * x0r - P[1] * x0i + P[2] * x1r - P[3] * x1i;
    // P and R are updated for each bin on its own, by a rank-one update of the inverse that avoids
    // inverting a matrix per frame. With m = 1 the factor nw is 0, k vanishes and the bin adds
    // nothing to the noise estimate.
    const float pxi0 = P[0] * x0i + P[1] * x0r + P[2] * x1i + P[3] * x1r;
    const float pxr1 = P[4] * x0r - P[5] * x0i + P[6] * x1r - P[7] * x1i;
    const float pxi1 = P[4] * x0i + P[5] * x0r + P[6] * x1i + P[7] * x1r;
    const float vr0 = x0r * P[0] + x0i * P[1] + x1r * P[4] + x1i * P[5];
    const float vi0 = x0r * P[1] - x0i * P[0] + x1r * P[5] - x1i * P[4];
    const float vr1 = x0r * P[2] + x0i * P[3] + x1r * P[6] + x1i * P[7];
    const float vi1 = x0r * P[3] - x0i * P[2] + x1r * P[7] - x1i * P[6];
    // For a Hermitian P the product x^H P x is real, so the real part is enough and the divisor
    // stays a real number.
    const float vx = vr0 * x0r - vi0 * x0i + vr1 * x1r - vi1 * x1i;  // Re(v x)
    const float den = nw * vx + lam + 1e-16f;
    const float kr0 = nw * pxr0 / den, ki0 = nw * pxi0 / den;
    const float kr1 = nw * pxr1 / den, ki1 = nw * pxi1 / den;
    // P = (P - k v) / lambda.
    const float kv[8] = {kr0 * vr0 - ki0 * vi0, kr0 * vi0 + ki0 * vr0, kr0 * vr1 - ki0 * vi1, kr0 * vi1 + ki0 * vr1,
                         kr1 * vr0 - ki1 * vi0, kr1 * vi0 + ki1 * vr0, kr1 * vr1 - ki1 * vi1, kr1 * vi1 + ki1 * vr1};
    // kv was built in full from the old P, so overwriting P in place is fine; the weights below
    // use the new P.
    for (int i = 0; i < 8; ++i) P[i] = (P[i] - kv[i]) / lam;
    // R += q x x^H, no forgetting.
    const float q = m > 0.8f ? m : 0.001f;
    // A mask of 0.9 adds the frame with weight 0.9, one of 0.8 or less with just 0.001, so
    // doubtful frames barely move R.
    float* R = st->R[f];
    qk::demix::covariance_update(R, 1.0f, q, x0r, x0i, x1r, x1i);
    // T = P R: the first column and the trace give the weights.
    const float t00r = P[0] * R[0] - P[1] * R[1] + P[2] * R[4] - P[3] * R[5];
    const float t00i = P[0] * R[1] + P[1] * R[0] + P[2] * R[5] + P[3] * R[4];
    const float t10r = P[4] * R[0] - P[5] * R[1] + P[6] * R[4] - P[7] * R[5];
    const float t10i = P[4] * R[1] + P[5] * R[0] + P[6] * R[5] + P[7] * R[4];
    const float t11r = P[4] * R[2] - P[5] * R[3] + P[6] * R[6] - P[7] * R[7];
    const float t11i = P[4] * R[3] + P[5] * R[2] + P[6] * R[7] + P[7] * R[6];
    const float tr = t00r + t11r, ti = t00i + t11i;
    // Dividing by the trace cancels the overall scale of P and R, so R may grow without changing
    // the weights. Using column 0 makes microphone 0 the reference. With both matrices at
    // identity, t = 2 and w = (0.5, 0).
    const float mag = tr * tr + ti * ti + 1e-16f;
    // w = T[.][0] conj(t) / (|t|^2 + 1e-16).
    const float w0r = (t00r * tr + t00i * ti) / mag, w0i = (t00i * tr - t00r * ti) / mag;
    const float w1r = (t10r * tr + t10i * ti) / mag, w1i = (t10i * tr - t10r * ti) / mag;
    // The exponent sets how strongly the mask also acts as a gain: 0 leaves the beam as it is, 1
    // applies the mask itself, and m = 0.25 with 0.5 gives 0.5.
    const float scale = std::pow(m, exponent);
    // Y = conj(w0) x0 + conj(w1) x1.
    spec_out[2 * f] = (w0r * x0r + w0i * x0i + w1r * x1r + w1i * x1i) * scale;
    spec_out[2 * f + 1] = (w0r * x0i - w0i * x0r + w1r * x1i - w1i * x1r) * scale;
  }
  Qorvak_spx_check_nan(st->fft, spec_out, "arrayProcessBeamfrom_process-output_spec");
  qk::eng::synthesise_hop(st->fft, spec_out, kFrame, st->frame, st->overlap, out);
  return 1;
}

// ---- Spectral suppression ------------------------------------------------

CnsState* arrayProcessCNS_create() {
  auto* st = alloc_block<CnsState>("ns Init error\n");
  if (st) arrayProcessCNS_init(st);
  return st;
}

void arrayProcessCNS_init(CnsState* st) {
  dnn_ns_reset(&st->dnn, 16000);
  st->fft = keep_or_make(st->fft);
  std::memset(st->hist, 0, sizeof st->hist);
  std::memset(st->overlap, 0, sizeof st->overlap);
  std::memset(st->zeros, 0, sizeof st->zeros);
  // A reset also restores this floor and switches the suppressor back on, undoing changes made to
  // either since.
  st->mask_min = 0.5f;
  st->ns_enabled = 1;
}

void arrayProcessCNS_free(CnsState* st) {
  if (!st) return;
  Qorvak_spxfft_destroy(st->fft);
  std::free(st);
}

int arrayProcessCNS_process(CnsState* st, const float* in, float* spec_masked, float* out, float* spec_floored,
                            float /*gain*/, float* mask_out, int run) {
  if (!st->fft) {
    std::memcpy(out, in, kFrame * sizeof(float));
    std::memset(spec_masked, 0, kBins * 2 * sizeof(float));
    std::memset(spec_floored, 0, kBins * 2 * sizeof(float));
    for (int b = 0; b < kBins; ++b) mask_out[b] = 1.0f;
    return 1;
  }
  // Analysis comes before the pass-through test, so the history stays continuous over skipped
  // frames and both spectra are filled with the unmasked input.
  qk::eng::analyse_hop(st->fft, st->hist, in, kFrame, st->frame, spec_masked);
  std::memcpy(spec_floored, spec_masked, kBins * 2 * sizeof(float));
  // A frame the suppressor is not asked to run passes as when it is off.
  if (!st->ns_enabled || !run) {
    std::memcpy(out, in, kFrame * sizeof(float));
    for (int b = 0; b < kBins; ++b) mask_out[b] = 1.0f;
    return 1;
  }
  // The network gets a scaled copy; spec_masked itself stays on the 16-bit scale for the
  // synthesis.
  for (int i = 0; i < 2 * kBins; ++i) st->scaled[i] = spec_masked[i] / 32767.0f;
  dnn_ns_run(&st->dnn, 16000, st->scaled, st->zeros, nullptr);
  const float* m = st->dnn.cnn_mask;
  // Bins 0..159 take the mask (and the floor); bin 160 passes unchanged.
  for (int b = 0; b < kBins - 1; ++b) {
    // With the floor at 0.5, a mask of 0.2 scales spec_floored by 0.5 but spec_masked by 0.2; a
    // mask of 0.7 scales both by 0.7. mask_out reports the value without the floor.
    const float f = m[b] > st->mask_min ? m[b] : st->mask_min;
    mask_out[b] = m[b];
    spec_floored[2 * b] *= f;
    spec_floored[2 * b + 1] *= f;
    spec_masked[2 * b] *= m[b];
    spec_masked[2 * b + 1] *= m[b];
  }
  // The last bin has no mask value applied, yet its entry is set to 0 here, unlike the 1 it gets
  // when the frame passes through.
  mask_out[kBins - 1] = 0.0f;
  Qorvak_spx_check_nan(st->fft, spec_masked, "arrayProcessCNS_process-output_spec");
  // The samples come from the fully masked spectrum; the floored one is handed back as a spectrum
  // only.
  qk::eng::synthesise_hop(st->fft, spec_masked, kFrame, st->frame, st->overlap, out);
  return 0;
}

// ---- Gain control ----------------------------------------------------------

namespace qk::wake {

AgcState* meetingSpeakAGC_create() {
  auto* st = alloc_block<AgcState>("aec Init error\n");
  if (st) meetingSpeakAGC_init(st);
  return st;
}

void meetingSpeakAGC_init(AgcState* st) {
  // A null transform marks a record not yet set up, which needs the full set-up; otherwise the
  // shared reset is enough. Either way the gain control ends up enabled.
  if (st->agc.fft) {
    ::meetingSpeakAGC_reset(&st->agc);
  } else {
    ::meetingSpeakAGC_init(&st->agc);
  }
  st->agc_enabled = 1;
}

void meetingSpeakAGC_free(AgcState* st) {
  if (!st) return;
  Qorvak_spxfft_destroy(st->agc.fft);
  std::free(st);
}

int meetingSpeakAGC_process(AgcState* st, const float* spec, const float* mask, const float* /*psd*/,
                            float* spec_out, float* out) {
  MeetingAgc* a = &st->agc;
  if (!a->fft) {
    std::memcpy(spec_out, spec, kBins * 2 * sizeof(float));
    std::memset(out, 0, kFrame * sizeof(float));
    return 1;
  }
  // Switched off, the block still has to synthesise, because its input is a spectrum and there are
  // no samples to copy.
  if (!st->agc_enabled) {
    std::memcpy(spec_out, spec, kBins * 2 * sizeof(float));
    Qorvak_spx_check_nan(a->fft, spec_out, "meetingSpeakAGC_process output_spec");
    qk::eng::synthesise_hop(a->fft, spec_out, kFrame, a->frame, a->overlap, out);
    return 1;
  }
  ::meetingSpeakAGC_process(a, spec, mask, nullptr, spec_out, out);
  return 1;
}

}  // namespace qk::wake
