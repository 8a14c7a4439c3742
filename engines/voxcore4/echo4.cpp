// The four-microphone echo canceller: the shared MDF filter with this
// engine's options (one filter for four microphones, 32 blocks, 16-bit
// samples, foreground output, tracked leak) and the residual-echo stage on
// the shared two-step gain estimate.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "blocks.h"
#include "hop_window.h"

using namespace qk::vc4;

namespace qk::vc4 {

// Cancels echo in two steps: mdfEcho_process runs the linear filter over a planar frame and copies
// its result to out, then residualEcho_process reworks out in place. That second stage transforms
// the microphones and the linear output, derives one gain per bin from channel 0, applies it to
// every channel and overlap-adds back to samples. The alpha_dtd factors carry the setting from the
// caller to the gain estimate. Histories and overlaps live on between calls, so frames must arrive
// in order.
qk::echo::MdfOptions echo4_options() {
  qk::echo::MdfOptions o;
  o.mics = kMics;
  o.refs = kRefs;
  o.blocks = 32;
  o.foreground_output = true;
  o.track_leak = true;
  o.cap = 0.5f;
  o.denominator_product = true;
  o.schedule = qk::echo::ConstraintSchedule::kCountRotation;
  o.far_energy_twice = true;
  o.saturate16 = true;
  o.flat_prop = true;
  o.rer_guard = 0.0;  // See is at least 100 N by then
  o.divergence_line = qk::echo::kMdfResetLine;
  return o;
}

}  // namespace qk::vc4

namespace {

constexpr float kDefaultAlphaDtd = 0.3f;

qk::echo::ResidualGainOptions gain_options() {
  qk::echo::ResidualGainOptions o;
  o.replace = true;
  o.coherence = true;
  o.e1 = &qk::lsa::e1_gsl;
  return o;
}

}  // namespace

// ---- Residual-echo stage ----------------------------------------------

void residualEcho_reset(MdfEcho4* st) {
  // Histories and overlaps are cleared together, since either would mix the old signal into the
  // first new frame.
  ResidualEcho4& r = st->residual;
  std::memset(r.mic_hist, 0, sizeof r.mic_hist);
  std::memset(r.out_hist, 0, sizeof r.out_hist);
  std::memset(r.overlap, 0, sizeof r.overlap);
  qk::echo::residual_gain_clear(&r.est);  // the configured factors stay
}

void residualEcho_analyse(MdfEcho4* st, const float* mic, const float* out) {
  ResidualEcho4& r = st->residual;
  for (int c = 0; c < kMics; ++c) {
    qk::eng::analyse_hop(r.fft, r.mic_hist[c], mic + c * kFrame, kFrame, r.frame, r.M[c]);
    qk::eng::analyse_hop(r.fft, r.out_hist[c], out + c * kFrame, kFrame, r.frame, r.E[c]);
  }
}

void residualEcho_gain(MdfEcho4* st, float* E, const float* M) {
  qk::echo::ResidualGain& g = st->residual.est;
  // mdfEcho_create and qorvak_aiot_config write alpha_dtd, not g.smoothing, so without this copy a
  // new setting would never reach the estimate.
  std::memcpy(g.smoothing, st->alpha_dtd, sizeof g.smoothing);
  qk::echo::residual_gain_update(&g, E, M, gain_options());
  // The clamped factors are what the canceller keeps.
  std::memcpy(st->alpha_dtd, g.smoothing, sizeof g.smoothing);
}

void residualEcho_synthesise(MdfEcho4* st, float* out) {
  ResidualEcho4& r = st->residual;
  float amp[kBins];
  // G applies to power, so the spectrum takes its root: a gain of 0.25 halves both real and
  // imaginary parts, which keeps the phase.
  for (int k = 0; k < kBins; ++k) amp[k] = std::sqrt(r.est.G[k]);
  for (int c = 0; c < kMics; ++c) {
    float* E = r.E[c];
    for (int k = 0; k < kBins; ++k) {
      E[2 * k] *= amp[k];
      E[2 * k + 1] *= amp[k];
    }
    char tag[18];
    std::snprintf(tag, sizeof tag, "error_spec %d", c);
    Qorvak_spx_check_nan(r.fft, E, tag);
    qk::eng::synthesise_hop(r.fft, E, kFrame, r.frame, r.overlap[c], out + c * kFrame);
  }
}

void residualEcho_process(MdfEcho4* st, const float* mic, float* out, float* gain) {
  ResidualEcho4& r = st->residual;
  if (!r.fft) {  // no transform: the linear output stands
    for (int k = 0; k < kBins; ++k) gain[k] = 1.0f;
    return;
  }
  residualEcho_analyse(st, mic, out);
  residualEcho_gain(st, r.E[0], r.M[0]);
  // Has to come before the synthesis, which reads E[1].
  qk::echo::repair_channel(r.E[1], r.E[0], r.M[1]);
  // The caller gets G itself, not the square root used on the spectra.
  std::memcpy(gain, r.est.G, sizeof r.est.G);
  residualEcho_synthesise(st, out);
}

// ---- Canceller -----------------------------------------------------------

MdfEcho4* mdfEcho_create() {
  // Zeroed memory starts histories and overlaps at silence and gives mdfEcho_free null pointers,
  // not garbage, when the filter could not be made.
  auto* st = static_cast<MdfEcho4*>(std::calloc(1, sizeof(MdfEcho4)));
  if (st) st->filter = qk::echo::mdf_create(echo4_options());
  if (!st || !st->filter) {
    front_log_print("aec Init error\n");
    mdfEcho_free(st);
    return nullptr;
  }
  st->residual.fft = Qorvak_spxfft_init(2 * kFrame);
  // Not fatal: residualEcho_process tests fft on each frame and leaves the linear output in place.
  if (!st->residual.fft) front_log_print("Init nlp_fft_table spx_fft error!\n");
  qk::echo::residual_gain_init(&st->residual.est, kDefaultAlphaDtd);
  for (float& a : st->alpha_dtd) a = kDefaultAlphaDtd;
  st->aec_en = 1;
  st->aecnlp_en = 1;
  return st;
}

// Switches the canceller back on, but keeps aecnlp_en and alpha_dtd. mdfEcho_process also calls
// it, in the middle of a frame.
void mdfEcho_reset(MdfEcho4* st) {
  qk::echo::mdf_reset(st->filter);
  residualEcho_reset(st);
  st->aec_en = 1;
}

void mdfEcho_free(MdfEcho4* st) {
  if (!st) return;
  qk::echo::mdf_free(st->filter);
  Qorvak_spxfft_destroy(st->residual.fft);
  std::free(st);
}

int mdfEcho_process(MdfEcho4* st, const float* mic, const float* ref, float* linear_out, float* out, float* gain) {
  // A disabled canceller still fills all three outputs, with unit gain, and leaves filter and
  // histories as they were.
  if (!st->aec_en) {
    std::memcpy(linear_out, mic, sizeof(float) * kMics * kFrame);
    std::memcpy(out, mic, sizeof(float) * kMics * kFrame);
    for (int k = 0; k < kBins; ++k) gain[k] = 1.0f;
    return 1;
  }
  const float* m[kMics];
  float* lo[kMics];
  for (int c = 0; c < kMics; ++c) {
    m[c] = mic + c * kFrame;
    lo[c] = linear_out + c * kFrame;
  }
  const float* far[kRefs] = {ref, ref + kFrame};
  // A diverged filter has gone back to its start values already; the rest
  // of the canceller follows it.
  if (qk::echo::mdf_process(st->filter, m, far, lo) == qk::echo::MdfResult::kReset) mdfEcho_reset(st);
  // The residual stage overwrites out, so linear_out stays the plain filter result; with the stage
  // off, both are equal.
  std::memcpy(out, linear_out, sizeof(float) * kMics * kFrame);
  if (st->aecnlp_en) residualEcho_process(st, mic, out, gain);
  return 1;
}
