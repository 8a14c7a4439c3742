// The exported engine functions: far-end level, echo cancellation,
// separation every second frame without far end, the channel lock driven
// by the detector's frame count, and the output path.
#include "engine.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine_log.h"

using namespace qk::wake;

namespace {

constexpr float kScaleIn = 32768.0f;
constexpr float kScaleOut = 0.000030517578f;  // 1 / 32768
constexpr float kStartupGain = 0.2f;
// Speech band of the channel decision: bins 3..49, 150 Hz to 2450 Hz.
constexpr int kBandFirst = 3;
constexpr int kBandLast = 49;

void free_state(WakeAiotState* st) {
  if (!st) return;
  for (CnsState* c : st->cns) arrayProcessCNS_free(c);
  qk::wake::meetingSpeakAGC_free(st->agc);
  arrayProcessBeamfrom_free(st->beam);
  arrayProcessBSS_free(st->bss);
  mdfEcho_free(st->aec);
  aecNlp_free(st->aec_nlp);
  std::free(st);
}

void clear_pipeline(WakeAiotState* st) {
  st->frame_index = 0;
  st->far_level = 0.0f;
  st->far_active_frames = 0;
  st->bss_write_pos = 0;
  st->bss_read_pos = 0;
  std::memset(st->bss_history, 0, sizeof st->bss_history);
  std::memset(st->bss_output, 0, sizeof st->bss_output);
  st->band_energy[0] = st->band_energy[1] = -1.0f;
  st->locked_channel = 0;
  qk::dsp::gain_guard_init(&st->out_guard, kScaleIn);
}

float band_energy(const float* spec) {
  float e = 0.0f;
  for (int b = kBandFirst; b <= kBandLast; ++b) {
    const float re = spec[2 * b] / 32768.0f, im = spec[2 * b + 1] / 32768.0f;
    e += re * re + im * im;
  }
  return e;
}

// One frame of the four channels (interleaved, or planar 160 apart) into
// the engine's microphone and reference rows, scaled to 16-bit levels;
// false, logged, for any other length. mic[0], mic[1] and ref[0], ref[1]
// are adjacent: the cancellers take them as planar pairs.
bool take_frame(AiotHandle* aiot, const float* in, int len, int interleaved) {
  if (len != 4 * kFrame) {
    front_log_print("input len must be 4 * 160 ! (%d)", len);
    return false;
  }
  WakeAiotState* st = aiot->state;
  float* chans[4] = {st->mic[0], st->mic[1], st->ref[0], st->ref[1]};
  for (int c = 0; c < 4; ++c)
    for (int i = 0; i < kFrame; ++i)
      chans[c][i] = (interleaved == 1 ? in[4 * i + c] : in[c * kFrame + i]) * kScaleIn;
  return true;
}

// The synthesised frame through the output stage, at full scale 1.0. The
// gain control is held against microphone 0 as it came in: the
// separation's outputs have no fixed scale of their own.
void finish_output(WakeAiotState* st, float* out) {
  qk::dsp::gain_guard_process(&st->out_guard, st->mic[0], st->synth, kFrame,
                             st->agc->agc_enabled ? st->agc->agc.gain : 1.0f);
  for (int i = 0; i < kFrame; ++i) out[i] = st->synth[i] * kScaleOut;
  qk::dsp::soft_limit(out, kFrame, qk::dsp::kLimitKnee, qk::dsp::kLimitCeiling);
}

}  // namespace

namespace qk::wake {

void write_defaults(AiotHandle* aiot) {
  aiot->aecnlp_en = 1;
  aiot->aec_alpha_dtd = 0.3f;
  aiot->bf_alpha = 0.999f;
  aiot->bf_gamma = 0.2f;
  aiot->ns_en = 1;
  aiot->mask_min = 0.4f;
  aiot->agc_en = 1;
  aiot->agc_maxgain = 5.0f;
}

}  // namespace qk::wake

extern "C" {

AiotHandle* qorvak_aiot_init(void) {
  auto* aiot = static_cast<AiotHandle*>(std::calloc(1, sizeof(AiotHandle)));
  auto* st = static_cast<WakeAiotState*>(std::calloc(1, sizeof(WakeAiotState)));
  if (!aiot || !st) {
    std::free(aiot);
    std::free(st);
    return nullptr;
  }
  st->aec_nlp = aecNlp_create();
  st->aec = mdfEcho_create(kWakeMdfEcho);
  st->bss = arrayProcessBSS_create();
  st->beam = arrayProcessBeamfrom_create();
  st->agc = qk::wake::meetingSpeakAGC_create();
  st->cns[2] = arrayProcessCNS_create();
  st->cns[0] = arrayProcessCNS_create();
  st->cns[1] = arrayProcessCNS_create();
  // A block that could not be made would be dereferenced on the first
  // frame: no engine at all is the failure callers can test for.
  if (!st->aec_nlp || !st->aec || !st->bss || !st->beam || !st->agc || !st->cns[0] || !st->cns[1] || !st->cns[2]) {
    free_state(st);
    std::free(aiot);
    return nullptr;
  }
  clear_pipeline(st);
  aiot->state = st;
  write_defaults(aiot);
  return aiot;
}

void qorvak_aiot_config(AiotHandle* aiot) {
  if (!aiot) return;
  WakeAiotState* st = aiot->state;
  if (st) {
    // Comparisons with > and <: a value that is not a number passes.
    st->aec->nlp_enabled = aiot->aecnlp_en;
    float dtd = aiot->aec_alpha_dtd;
    if (dtd > 1.0f) dtd = 1.0f;
    if (dtd < 0.0f) dtd = 0.0f;
    aiot->aec_alpha_dtd = dtd;
    for (float& a : st->aec->residual.est.smoothing) a = dtd;

    float alpha = aiot->bf_alpha;
    if (alpha > 1.0f) alpha = 1.0f;
    if (alpha < 0.99f) alpha = 0.999f;
    aiot->bf_alpha = alpha;
    st->bss->alpha = alpha;
    float gamma = aiot->bf_gamma;
    if (gamma > 1.0f) gamma = 1.0f;
    if (gamma < 0.0f) gamma = 0.0f;
    aiot->bf_gamma = gamma;
    st->bss->gamma = gamma;

    CnsState* out_ns = st->cns[2];
    out_ns->ns_enabled = aiot->ns_en;
    float mask_min = aiot->mask_min;
    if (mask_min > 1.0f) mask_min = 1.0f;
    if (mask_min < 0.0f) mask_min = 0.0f;
    aiot->mask_min = mask_min;
    out_ns->mask_min = mask_min;

    st->agc->agc_enabled = aiot->agc_en;
    st->agc->agc.max_gain = aiot->agc_maxgain;
  }
  front_log_print(
      "aiot ptr=%p,aecnlp_en=%d,aec_alpha_dtd=%lf,bf_alpha=%lf,bf_gamma=%lf,ns_en=%d,mask_min=%lf,agc_en=%d,"
      "agc_maxgain=%lf",
      static_cast<void*>(st), aiot->aecnlp_en, static_cast<double>(aiot->aec_alpha_dtd),
      static_cast<double>(aiot->bf_alpha), static_cast<double>(aiot->bf_gamma), aiot->ns_en,
      static_cast<double>(aiot->mask_min), aiot->agc_en, static_cast<double>(aiot->agc_maxgain));
}

int qorvak_aiot_test(AiotHandle* aiot, const float* in, int len, float* out, int interleaved, int kws_frame_count) {
  if (!take_frame(aiot, in, len, interleaved)) return 0;
  WakeAiotState* st = aiot->state;
  st->frame_index += 1;

  // Far-end level from reference 0.
  double s = 0.0;
  for (int i = 0; i < kFrame; ++i) s += std::fabs(st->ref[0][i]);
  st->far_level = static_cast<float>(0.8 * st->far_level + 0.2 * s);
  // One bad reference sample would hold the level at NaN, and the far end
  // inactive, for good.
  if (!std::isfinite(st->far_level)) st->far_level = 0.0f;
  const bool far_active = st->far_level > kFarActiveLevel;

  mdfEcho_process(st->aec, st->mic[0], st->ref[0], st->linear[0], st->echo_free[0], st->gains, far_active);

  const float* chosen = st->echo_free[0];
  if (far_active) {
    st->far_active_frames += 1;
  } else {
    for (int c = 0; c < 2; ++c)
      std::memcpy(st->bss_history[c] + st->bss_write_pos, st->echo_free[c], kFrame * sizeof(float));
    st->bss_write_pos += kFrame;
    if (st->bss_write_pos >= kBssBlock) {
      st->bss_write_pos = 0;
      arrayProcessBSS_process(st->bss, st->bss_history[0], st->bss_spec[0], st->bss_output[0]);
      st->bss_read_pos = 0;
    }

    float energy[2];
    for (int k = 0; k < 2; ++k) {
      arrayProcessCNS_process(st->cns[k], st->bss_output[k] + st->bss_read_pos, st->spec_masked, st->cns_out,
                              st->spec_floored, 1.0f, st->mask, 1);
      energy[k] = band_energy(st->spec_masked);
    }

    if (kws_frame_count <= kDecisionCount) {
      // The first decision after init or reset has nothing to compare.
      if (st->band_energy[0] != -1.0f) {
        // A tie or a NaN on either side chooses source 1.
        st->locked_channel = st->band_energy[0] > st->band_energy[1] ? 0 : 1;
        front_log_print("channel: frm: %lld  %f   %f , %d\n", static_cast<long long>(st->frame_index),
                        static_cast<double>(st->band_energy[0]), static_cast<double>(st->band_energy[1]),
                        st->locked_channel);
      }
      st->far_active_frames = 0;
      st->band_energy[0] = st->band_energy[1] = 0.0f;
    }
    if (kws_frame_count <= kAccumulateCount) {
      st->band_energy[0] += energy[0];
      st->band_energy[1] += energy[1];
    }
    if (st->locked_channel != 0 && st->locked_channel != 1) st->locked_channel = 0;
    chosen = st->bss_output[st->locked_channel] + st->bss_read_pos;
  }

  // Until the detector's first reset its count runs with the frame index.
  const long long d = std::llabs(static_cast<long long>(st->frame_index) - static_cast<long long>(kws_frame_count));
  if (d < 2) {
    front_log_print("first wakeup : frm: %lld   %d\n", static_cast<long long>(st->frame_index), kws_frame_count);
    chosen = st->echo_free[0];
  } else if (st->far_active_frames > kFarHoldFrames) {
    chosen = st->echo_free[0];
  }

  const float g = (kws_frame_count <= kStartupCount && st->far_level > kFarActiveLevel) ? kStartupGain : 1.0f;
  for (int i = 0; i < kFrame; ++i) st->candidate[i] = chosen[i] * g;

  arrayProcessCNS_process(st->cns[2], st->candidate, st->spec_masked, st->cns_out, st->spec_floored, 1.0f,
                          st->mask, 1);
  qk::wake::meetingSpeakAGC_process(st->agc, st->spec_floored, st->mask, st->psd, st->spec_agc, st->synth);
  finish_output(st, out);

  st->bss_read_pos += kFrame;
  if (st->bss_read_pos >= kBssBlock) st->bss_read_pos = 0;
  return 1;
}

int qorvak_aiot_process(AiotHandle* aiot, const float* in, int len, float* out, int interleaved) {
  if (!take_frame(aiot, in, len, interleaved)) return 0;
  WakeAiotState* st = aiot->state;

  aecNlp_process(st->aec_nlp, st->ref[0], st->mic[0], st->echo_free[0], 0);
  // The mask comes from the echo-reduced microphone 0, the channel the
  // beamformer also steers towards.
  arrayProcessCNS_process(st->cns[2], st->echo_free[0], st->spec_masked, st->cns_out, st->spec_floored, 1.0f,
                          st->mask, 1);
  arrayProcessBeamfrom_process(st->beam, st->mask, 0.0f, st->echo_free[0], st->beam_spec, st->beam_out);
  qk::wake::meetingSpeakAGC_process(st->agc, st->beam_spec, st->mask, st->psd, st->spec_agc, st->synth);
  finish_output(st, out);
  return 1;
}

void qorvak_aiot_reset(AiotHandle* aiot) {
  WakeAiotState* st = aiot->state;
  aecNlp_init(st->aec_nlp);
  mdfEcho_reset(st->aec);
  arrayProcessBSS_init(st->bss);
  arrayProcessBeamfrom_init(st->beam);
  qk::wake::meetingSpeakAGC_init(st->agc);
  // The suppressors keep their state and the output path its settings.
  clear_pipeline(st);
}

void qorvak_aiot_free(AiotHandle* aiot) {
  if (!aiot) return;
  free_state(aiot->state);
  std::free(aiot);
}

}  // extern "C"
