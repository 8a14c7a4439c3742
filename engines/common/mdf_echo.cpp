/*
 * Removes the echo of a two-channel reference from two microphones in two stages. Each microphone
 * has a short and a long adaptive filter fed with the same signals; the residual stage then takes
 * the weaker of their two outputs bin by bin, applies one set of gains to both channels and
 * returns to samples. The filters must run first, because out carries the short filters' result
 * into the residual stage and its result back. Each stage keeps its own history between blocks.
 */
#include "mdf_echo.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine_log.h"
#include "hop_window.h"

using qk::eng::analyse_hop;
using qk::eng::synthesise_hop;

namespace {

constexpr int kFrame = 160;
constexpr int kBins = 161;

// Spectra here interleave real and imaginary parts from bin 0, unlike the packed layout of the
// adaptive filters.
inline float mag2(const float* s, int k) { return s[2 * k] * s[2 * k] + s[2 * k + 1] * s[2 * k + 1]; }

inline void copy_bin(float* dst, const float* src, int k) {
  dst[2 * k] = src[2 * k];
  dst[2 * k + 1] = src[2 * k + 1];
}

// Channel 1 has no gain estimate of its own.
void repair_channel1(ResidualEchoState* st) { qk::echo::repair_channel(st->Q[1], st->Q[0], st->M[1]); }

void apply_and_synthesise(ResidualEchoState* st, float floor, float* out) {
  // Both channels use the gains estimated on channel 0.
  const float* G = st->est.G;
  for (int c = 0; c < 2; ++c) {
    float* Q = st->Q[c];
    for (int k = 0; k < kBins; ++k) {
      // Written so that a NaN gain also falls back to the floor.
      const float g = G[k] > floor ? G[k] : floor;
      Q[2 * k] *= g;
      Q[2 * k + 1] *= g;
    }
    char tag[18];
    std::snprintf(tag, sizeof tag, "error_spec %d", c);
    Qorvak_spx_check_nan(st->fft, Q, tag);
    synthesise_hop(st->fft, Q, kFrame, st->frame, st->overlap[c], out + c * kFrame);
  }
}

}  // namespace

// ---- Residual-echo suppressor -----------------------------------------

void residualEcho_init(ResidualEchoState* st, qk::lsa::E1Fn e1) {
  // Kept across the clearing so that a reset does not make a second transform.
  QorvakFftSetup* fft = st->fft;
  std::memset(st, 0, sizeof *st);
  st->fft = fft ? fft : Qorvak_spxfft_init(320);
  if (!st->fft) front_log_print("Init nlp_fft_table spx_fft error!\n");
  st->e1 = e1;
  qk::echo::residual_gain_init(&st->est, 0.3f);
}

void residualEcho_release(ResidualEchoState* st) {
  Qorvak_spxfft_destroy(st->fft);
  // A null pointer makes a later init create a new transform instead of keeping the released one.
  st->fft = nullptr;
}

void residualEcho_gain(ResidualEchoState* st, float* Q, const float* M, bool replace) {
  qk::echo::ResidualGainOptions opt;
  opt.replace = replace;
  opt.e1 = st->e1;
  qk::echo::residual_gain_update(&st->est, Q, M, opt);
}

void residualEcho_process(ResidualEchoState* st, const float* mic, float* out, const float* longout, uint8_t on,
                          float floor, float* gain) {
  if (!st->fft) {  // no transform: the short filters' output stands
    for (int k = 0; k < kBins; ++k) gain[k] = 1.0f;
    return;
  }
  // Runs even when the suppressor is off, so the histories stay continuous when it is switched.
  for (int c = 0; c < 2; ++c) {
    analyse_hop(st->fft, st->mic_hist[c], mic + c * kFrame, kFrame, st->frame, st->M[c]);
    analyse_hop(st->fft, st->out_hist[c], out + c * kFrame, kFrame, st->frame, st->Q[c]);
    analyse_hop(st->fft, st->long_hist[c], longout + c * kFrame, kFrame, st->frame, st->R[c]);
    // The bin with the smaller residual wins; a tie keeps the short filter's.
    for (int k = 0; k < kBins; ++k)
      if (mag2(st->Q[c], k) > mag2(st->R[c], k)) copy_bin(st->Q[c], st->R[c], k);
  }
  if (on) {
    residualEcho_gain(st, st->Q[0], st->M[0], true);
  } else {
    // Unit gains still pass through the same synthesis, so switching the suppressor does not
    // change the signal path.
    for (float& g : st->est.G) g = 1.0f;
  }
  // Must come before the gains, which scale Q in place; channel 1 is repaired from the unscaled
  // channel 0.
  repair_channel1(st);
  // The caller gets the gains before the floor is applied.
  std::memcpy(gain, st->est.G, sizeof st->est.G);
  apply_and_synthesise(st, floor, out);
}

// Variant without a long filter: no bin selection, no switch and no gain report, and the estimator
// runs with replace off.
void residualEcho_process(ResidualEchoState* st, const float* mic, float* out, float floor) {
  if (!st->fft) return;
  for (int c = 0; c < 2; ++c) {
    analyse_hop(st->fft, st->mic_hist[c], mic + c * kFrame, kFrame, st->frame, st->M[c]);
    analyse_hop(st->fft, st->out_hist[c], out + c * kFrame, kFrame, st->frame, st->Q[c]);
  }
  residualEcho_gain(st, st->Q[0], st->M[0], false);
  repair_channel1(st);
  apply_and_synthesise(st, floor, out);
}

// ---- MDF canceller -----------------------------------------------------

namespace {

qk::echo::MdfOptions filter_options(int blocks, bool logs, double rer_guard) {
  qk::echo::MdfOptions o;
  o.mics = 1;
  o.refs = 2;
  o.blocks = blocks;
  o.rer_guard = rer_guard;
  o.divergence_line = logs ? qk::echo::kMdfResetLine : nullptr;
  return o;
}

constexpr float kLongIdle = 100000000.0f;  // long-filter output while the far end is idle

}  // namespace

MdfEcho* mdfEcho_create(const MdfEchoSettings& s) {
  // Zeroed memory lets mdfEcho_free take a half-built record, where filters that were not made are
  // null.
  auto* st = static_cast<MdfEcho*>(std::calloc(1, sizeof(MdfEcho)));
  bool ok = st != nullptr;
  if (ok) {
    for (int c = 0; c < 2; ++c) {
      st->short_filter[c] = qk::echo::mdf_create(filter_options(s.short_blocks, true, s.rer_guard));
      st->long_filter[c] = qk::echo::mdf_create(filter_options(s.long_blocks, s.long_logs, s.rer_guard));
      ok = ok && st->short_filter[c] && st->long_filter[c];
    }
  }
  if (!ok) {
    front_log_print("aec Init error\n");
    mdfEcho_free(st);
    return nullptr;
  }
  st->settings = s;
  // A missing transform does not fail creation; processing then passes the short filters' output
  // through with unit gains.
  residualEcho_init(&st->residual, s.e1);
  st->nlp_enabled = 1;
  st->residual_min = s.residual_min;
  return st;
}

// Returns filters and residual stage to their start and restores the gain floor from the stored
// settings, but leaves nlp_enabled as it is.
void mdfEcho_reset(MdfEcho* st) {
  for (int c = 0; c < 2; ++c) {
    qk::echo::mdf_reset(st->short_filter[c]);
    qk::echo::mdf_reset(st->long_filter[c]);
  }
  residualEcho_init(&st->residual, st->settings.e1);
  st->residual_min = st->settings.residual_min;
}

void mdfEcho_free(MdfEcho* st) {
  if (!st) return;
  for (int c = 0; c < 2; ++c) {
    qk::echo::mdf_free(st->short_filter[c]);
    qk::echo::mdf_free(st->long_filter[c]);
  }
  residualEcho_release(&st->residual);
  std::free(st);
}

int mdfEcho_process(MdfEcho* st, const float* mic, const float* ref, float* linear_out, float* out, float* gain,
                    int far_active) {
  // Refilled every block, so an idle far end does not leave the last active block's output in the
  // bin comparison.
  for (int c = 0; c < 2; ++c)
    for (int i = 0; i < kFrame; ++i) st->longout[c][i] = kLongIdle;
  const float* far[2] = {ref, ref + kFrame};
  for (int c = 0; c < 2; ++c) {
    const float* m[1] = {mic + c * kFrame};
    float* lo[1] = {linear_out + c * kFrame};
    qk::echo::mdf_process(st->short_filter[c], m, far, lo);
    // linear_out keeps the short filter's result, while the residual stage rewrites the copy in
    // out.
    std::memcpy(out + c * kFrame, lo[0], kFrame * sizeof(float));
    // While the far end is idle the long filter is not run at all, so its weights and its
    // reference history stand still.
    if (far_active) {
      float* lg[1] = {st->longout[c]};
      qk::echo::mdf_process(st->long_filter[c], m, far, lg);
    }
  }
  residualEcho_process(&st->residual, mic, out, st->longout[0], st->nlp_enabled, st->residual_min, gain);
  return 1;
}

