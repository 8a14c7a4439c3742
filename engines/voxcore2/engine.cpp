// The exported-function engine: rate conversion, high-pass, far-end level,
// echo cancellation, source separation, noise suppression per separated
// channel, voice-activity channel choice, optional third noise pass, gain
// control and equaliser, one 10 ms frame per call.
#include <speex/speex_resampler.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "SpeexResamplerAdapter.h"
#include "blocks.h"
#include "engine_log.h"
#include "qorvak_voxcore2.h"

using namespace qk::vc2;

// Allocated with calloc, so members must be plain data for which all zero bits is a valid start.
// The state owns every object it points to, and release_state frees them. After a successful init
// the resamplers, the beamformer and the separation exist; the cancellers, suppressors, gain
// control and detectors may be null and are tested before use.
struct AiotState {
  uint64_t frame_count;
  SplResamplerBank* spl_states;
  BeamState* beamformer;
  MdfEcho* mdf_aec;
  AecNlp* alt_aec;
  MeetingAgc* agc;
  // Instances 0 and 1 follow the two separated channels, instance 2 the optional third pass. Each
  // keeps its own signal history, so they cannot be exchanged.
  CnsState* cns[3];
  BssState* bss;
  SpeexResamplerState* up_resampler;
  SpeexResamplerState* down_resamplers[4];
  VadInst* vad[2];
  ChannelChoice choice;
  // Both positions move in steps of kFrame and wrap when they equal kBssBlock, so the block must
  // be a whole number of frames.
  int32_t bss_write_pos;
  int32_t bss_read_pos;
  float bss_in[2][kBssBlock];
  float bss_out[2][kBssBlock];
  float agc_history[kFrame];
  uint8_t aec_en, ffns_en, agc_en, eq_en;
  float highpass_state[4][3];
  float far_level;
  float eq_state[3];

  // Working memory of one frame.
  float in16[4][kFrame];
  float filtered[4][kFrame];
  // The rows of these arrays are used as one planar block: the cancellers and the suppressors get
  // a pointer to row 0 and go on into row 1.
  float echo_free[2][kFrame];
  float aec_linear[2][kFrame];
  float aec_gain[kBins];
  float bss_work[2][kBssBlock];
  float bss_spec[2][kBssBins * 2];
  float separated[2][kFrame];
  float chosen[kFrame];
  float agc_frame[2 * kFrame];
  float agc_bins[kBins * 2];
  float agc_scratch[kBins];
  float agc_out_spec[kBins * 2];
  CnsOutput cns_out[3];
  int16_t pcm_in[4][kFrame48];
  int16_t pcm_out[4][kFrame48];
  float beam_spec[kBins * 2];
  float beam_out[kFrame];
};

namespace {

// Returns a detector ready for use or null. The mode can only be set after the init, and a
// detector that fails at either step is freed again.
VadInst* aiot_vad_create(int mode) {
  VadInst* vad = WebRtcVad_Create();
  if (!vad) {
    std::perror("WebRtcVad_Create failed!");
    return nullptr;
  }
  if (WebRtcVad_Init(vad) != 0) {
    std::perror("WebRtcVad_Init failed!");
    WebRtcVad_Free(vad);
    return nullptr;
  }
  if (WebRtcVad_set_mode(vad, mode) != 0) {
    std::perror("WebRtcVad_set_mode failed!");
    WebRtcVad_Free(vad);
    return nullptr;
  }
  return vad;
}

// With the separation output zeroed, frames read silence until the first block is full. Zeroing
// the choice also clears choice_made, so choose_channel goes back to its running comparison.
void clear_chain(AiotState* st) {
  st->bss_write_pos = 0;
  st->bss_read_pos = 0;
  std::memset(st->bss_in, 0, sizeof st->bss_in);
  std::memset(st->bss_out, 0, sizeof st->bss_out);
  std::memset(&st->choice, 0, sizeof st->choice);
  std::memset(st->agc_history, 0, sizeof st->agc_history);
}

// Also takes a half-made state from qorvak_aiot_init, whose missing parts are still null from
// calloc. The handle is not freed here.
void release_state(AiotState* st) {
  spl_resampler_bank_free(st->spl_states);
  arrayProcessBeamfrom_free(st->beamformer);
  arrayProcessBSS_free(st->bss);
  mdfEcho_free(st->mdf_aec);
  aecNlp_free(st->alt_aec);
  meetingSpeakAGC_free(st->agc);
  for (CnsState* c : st->cns) arrayProcessCNS_free(c);
  for (VadInst* v : st->vad)
    if (v) WebRtcVad_Free(v);
  if (st->up_resampler) speex_resampler_destroy(st->up_resampler);
  for (SpeexResamplerState* r : st->down_resamplers)
    if (r) speex_resampler_destroy(r);
  std::free(st);
}

// The speexdsp resamplers report how much they wrote; the buffers are
// sized for the exact ratios, and anything they leave short reads as
// silence rather than stale samples.
// Mask mode with power 1; a suppressor that could not be made passes the
// channel on with a mask of ones.
void suppress(CnsState* cns, const float* side, const float* in, CnsOutput* o) {
  // Handles a missing instance only. One that exists without a transform passes the signal on by
  // itself.
  if (cns) {
    cns_process(cns, side, in, 1.0f, o, 1);
    return;
  }
  std::memcpy(o->gain_signal, in, sizeof o->gain_signal);
  std::memcpy(o->floored_signal, in, sizeof o->floored_signal);
  for (float& m : o->mask) m = 1.0f;
}

}  // namespace

AiotHandle* qorvak_aiot_init(void) {
  // The shared windows are built here, not on the first frame.
  sqrt_hann(320);
  // Windows for a 320-point and a 1280-point transform.
  sqrt_hann(1280);
  auto* aiot = static_cast<AiotHandle*>(std::calloc(1, sizeof(AiotHandle)));
  auto* st = static_cast<AiotState*>(std::calloc(1, sizeof(AiotState)));
  if (!aiot || !st) {
    front_log_print("qorvak_aiot_init: out of memory\n");
    std::free(aiot);
    std::free(st);
    return nullptr;
  }
  aiot->state = st;
  st->spl_states = spl_resampler_bank_create(4);
  int err = 0;
  st->up_resampler = speex_resampler_init(1, 16000, 48000, 8, &err);
  bool ok = st->spl_states && st->up_resampler;
  // The reference writes each result into its slot, and the loop goes on after a failure, so every
  // slot holds a resampler or null when release_state sees it.
  for (auto*& r : st->down_resamplers) {
    r = speex_resampler_init(1, 48000, 16000, 8, &err);
    ok = ok && r;
  }
  st->mdf_aec = mdfEcho_create();
  st->alt_aec = aecNlp_create();
  st->beamformer = arrayProcessBeamfrom_create();
  st->agc = meetingSpeakAGC_create();
  for (auto*& c : st->cns) c = arrayProcessCNS_create();
  st->bss = arrayProcessBSS_create();
  // A canceller, noise suppressor or gain control that could not be made
  // is left out: the frame passes the signal on in its place.
  ok = ok && st->beamformer && st->bss;
  if (!ok) {
    // Callers write the public fields straight away: no half-made engine.
    front_log_print("qorvak_aiot_init: out of memory\n");
    release_state(st);
    std::free(aiot);
    return nullptr;
  }
  clear_chain(st);
  // Made after the check above because a missing detector does not stop the engine: its channel
  // then counts as voiced.
  for (auto*& v : st->vad) v = aiot_vad_create(3);
  // These defaults hold until qorvak_aiot_config is called. The handle's own fields are still 0,
  // so they must be written before that call or the zeros replace the defaults.
  st->aec_en = 1;
  st->ffns_en = 0;
  st->agc_en = 1;
  st->eq_en = 0;
  return aiot;
}

void qorvak_aiot_config(AiotHandle* aiot) {
  if (!aiot || !aiot->state) return;
  AiotState* st = aiot->state;
  // Logged before the clamp, so a mask_min out of range shows as the caller wrote it.
  front_log_print(
      "\naiot->bf_alpha = %f,\n aiot->bf_gamma = %f,\n aiot->ffns_en = %d,\n aiot->mask_min = %f,\n "
      "aiot->agc_en = %d,\n aiot->agc_maxgain = %f,\n aiot->eq_en = %d,\n aiot->aecnlp_en = %d,\n "
      "aiot->aec_en = %d,\n aiot->residualecho_min =%f\n",
      aiot->bf_alpha, aiot->bf_gamma, aiot->ffns_en, aiot->mask_min, aiot->agc_en, aiot->agc_maxgain,
      aiot->eq_en, aiot->aecnlp_en, aiot->aec_en, aiot->residualecho_min);
  st->aec_en = aiot->aec_en;
  if (st->mdf_aec) {
    st->mdf_aec->nlp_enabled = aiot->aecnlp_en;
    st->mdf_aec->residual_min = aiot->residualecho_min;
  }
  if (st->alt_aec) st->alt_aec->residual_min = aiot->residualecho_min;
  // Needs no null test: init does not return an engine without a separation block.
  st->bss->alpha = aiot->bf_alpha;
  st->bss->gamma = aiot->bf_gamma;
  st->ffns_en = aiot->ffns_en;
  if (aiot->mask_min > 1.0f) aiot->mask_min = 1.0f;
  if (aiot->mask_min < 0.0f) aiot->mask_min = 0.0f;
  // Only the third pass gets the floor, because the frame reads the floored signal of that
  // instance alone.
  if (st->cns[2]) st->cns[2]->mask_floor = aiot->mask_min;
  st->agc_en = aiot->agc_en;
  if (st->agc) st->agc->max_gain = aiot->agc_maxgain;
  st->eq_en = aiot->eq_en;
}

// The handle and its state must not be null. Separation works on whole blocks, while all other
// stages run on each 10 ms frame. Both separated channels are cleaned and rated on every frame,
// and the chosen one goes on to the output.
int qorvak_aiot_test(AiotHandle* aiot, const float* mic, const float* ref, float* out, float* opt16k) {
  AiotState* st = aiot->state;
  st->frame_count += 1;

  // With opt16k the down-samplers write straight into the caller's buffer, which must hold 4 * 160
  // floats.
  float(*in16)[kFrame] = opt16k ? reinterpret_cast<float(*)[kFrame]>(opt16k) : st->in16;
  for (int c = 0; c < 4; ++c) {
    const float* src = c < 2 ? mic + c * kFrame48 : ref + (c - 2) * kFrame48;
    speex_resample_block(st->down_resamplers[c], src, kFrame48, in16[c], kFrame);
  }
  for (int c = 0; c < 4; ++c) {
    // The filter works on a copy, so in16, and with it opt16k, keeps the signal from before the
    // high-pass.
    std::memcpy(st->filtered[c], in16[c], sizeof st->filtered[c]);
    highpass(st->filtered[c], kFrame, st->highpass_state[c]);
  }

  double sum = 0.0;
  for (int n = 0; n < kFrame; ++n) sum += std::fabs(st->filtered[2][n]);
  // Smoothed sum of the absolute samples of reference 0; reference 1 is not counted. A steady mean
  // of 1000 gives a sum of 160000, and starting from 0 the level passes 100000 on the 12th frame,
  // after 120 ms.
  st->far_level = static_cast<float>(0.92 * st->far_level + 0.08 * sum);
  if (!std::isfinite(st->far_level)) st->far_level = 0.0f;  // one bad sample must not stick
  const int far_active = st->far_level > 100000.0f;

  // The flag alone picks the canceller. If the chosen one is missing, the other does not step in
  // and the microphones pass through.
  if (st->aec_en && st->mdf_aec) {
    mdfEcho_process(st->mdf_aec, st->filtered[0], st->filtered[2], st->aec_linear[0], st->echo_free[0],
                    st->aec_gain, far_active);
  } else if (!st->aec_en && st->alt_aec) {
    // This canceller takes the reference first and the microphones second, the reverse of the MDF
    // call above.
    aecNlp_process(st->alt_aec, st->filtered[2], st->filtered[0], st->aec_linear[0], st->echo_free[0], far_active);
  } else {
    // Copies the first two of the four filtered channels, which are the microphones.
    std::memcpy(st->echo_free, st->filtered, sizeof st->echo_free);
  }

  std::memcpy(st->bss_in[0] + st->bss_write_pos, st->echo_free[0], sizeof st->echo_free[0]);
  std::memcpy(st->bss_in[1] + st->bss_write_pos, st->echo_free[1], sizeof st->echo_free[1]);
  st->bss_write_pos += kFrame;
  // The frame that fills the block also reads the first frame of its result, so buffering delays
  // the signal by kBssBlock - kFrame samples.
  if (st->bss_write_pos == kBssBlock) {
    st->bss_write_pos = 0;
    // The separation gets a copy because it takes its input through a non-const pointer.
    std::memcpy(st->bss_work, st->bss_in, sizeof st->bss_in);
    arrayProcessBSS_process(st->bss, st->bss_work[0], st->bss_spec[0], st->bss_out[0]);
    // Matters for the first block: the silent frames before it have moved the read position to the
    // last slot. From then on reading and writing wrap in step.
    st->bss_read_pos = 0;
  }
  for (int c = 0; c < 2; ++c) std::memcpy(st->separated[c], st->bss_out[c] + st->bss_read_pos, sizeof st->separated[c]);

  ChannelChoice& ch = st->choice;
  // Divergence is ignored for the first four frames after a start or a reset. Clearing choice_made
  // lets choose_channel pick again within this same frame, where a tie, as when neither channel is
  // voiced, selects channel 1.
  if (st->frame_count > 4 && st->bss->diverged) {
    front_log_print("frm = %d bssdiver", static_cast<int>(st->frame_count));
    ch.vad_count[0] = ch.vad_count[1] = 0;
    ch.vad_energy[0] = ch.vad_energy[1] = 0.0f;
    ch.choice_made = 0;
    ch.selected_channel = 0;
  }

  // Both channels are processed whichever is selected, so a switch finds the new channel's history
  // and mask up to date.
  for (int c = 0; c < 2; ++c) suppress(st->cns[c], st->echo_free[0], st->separated[c], &st->cns_out[c]);

  bool voiced[2];
  float energy[2];
  for (int c = 0; c < 2; ++c) {
    int16_t pcm[kFrame];
    for (int n = 0; n < kFrame; ++n) pcm[n] = to_int16(st->cns_out[c].gain_signal[n]);
    // A missing or failing detector counts as voice.
    voiced[c] = st->vad[c] ? WebRtcVad_Process(st->vad[c], 16000, pcm, kFrame) != 0 : true;
    double e = 0.0;
    const float* X = st->cns_out[c].gain_spec;
    // Bins are 50 Hz apart, so 6 to 15 cover 300 to 750 Hz. Only this band counts when
    // choose_channel compares the channels.
    for (int k = 6; k <= 15; ++k) {
      const double re = X[2 * k] / 32768.0, im = X[2 * k + 1] / 32768.0;
      e += re * re + im * im;
    }
    energy[c] = static_cast<float>(e);
  }
  choose_channel(ch, voiced, energy);

  // Takes the channel before noise suppression; the matching mask travels beside it to the gain
  // control. It must come after choose_channel so that a switch acts on this frame.
  std::memcpy(st->chosen, st->separated[ch.selected_channel], sizeof st->chosen);
  st->bss_read_pos += kFrame;
  if (st->bss_read_pos == kBssBlock) st->bss_read_pos = 0;

  const float* mask = st->cns_out[ch.selected_channel].mask;
  if (st->ffns_en) {
    suppress(st->cns[2], st->echo_free[0], st->chosen, &st->cns_out[2]);
    // The third pass hands on its floored signal, and its mask replaces that of the selected
    // channel.
    std::memcpy(st->chosen, st->cns_out[2].floored_signal, sizeof st->chosen);
    mask = st->cns_out[2].mask;
  }

  // The gain control borrows the first suppressor's transform for its
  // analysis, or uses its own when that one is missing; without its own
  // it cannot synthesise and is left out.
  QorvakFftSetup* agc_fft = st->cns[0] && st->cns[0]->fft ? st->cns[0]->fft : st->agc ? st->agc->fft : nullptr;
  if (st->agc_en && st->agc && st->agc->fft && agc_fft) {
    // The analysis needs the previous chosen frame, which is kept in agc_history and touched only
    // on this path.
    analyse_hop(agc_fft, st->agc_history, st->chosen, kFrame, st->agc_frame, st->agc_bins);
    meetingSpeakAGC_process(st->agc, st->agc_bins, mask, st->agc_scratch, st->agc_out_spec, out);
  } else {
    // The mask is not applied here: with gain control left out, the output is the separated
    // channel or the third pass's signal.
    std::memcpy(out, st->chosen, sizeof st->chosen);
  }
  if (st->eq_en) equaliser(out, kFrame, st->eq_state);
  return 1;
}

// Only an enable of exactly 1 converts; with any other value out is left as it was. The out buffer
// needs room for 480 samples.
void resampler_16_48_spx(AiotHandle* aiot, const float* in, float* out, int enable) {
  if (enable != 1) return;
  speex_resample_block(aiot->state->up_resampler, in, kFrame, out, kFrame48);
}

// Works on the same resampler bank as qorvak_aiot_beam_process with up48 set to 1.
void resampler_16_48(AiotHandle* aiot, const short* in, short* out, int enable) {
  if (enable != 1) return;
  spl_resampler_bank_up(aiot->state->spl_states, in, out);
}

// The on/off switches in the state are kept. The third pass's mask floor and the alternative
// canceller's residual floor return to their defaults, so call qorvak_aiot_config again to apply
// the handle's values.
void qorvak_aiot_reset(AiotHandle* aiot) {
  if (!aiot || !aiot->state) return;
  AiotState* st = aiot->state;
  st->frame_count = 0;
  spl_resampler_bank_reset(st->spl_states);
  arrayProcessBeamfrom_reset(st->beamformer);
  arrayProcessBSS_reset(st->bss);
  if (st->mdf_aec) mdfEcho_reset(st->mdf_aec);
  if (st->alt_aec) aecNlp_reset(st->alt_aec);
  if (st->agc) meetingSpeakAGC_reset(st->agc);
  for (CnsState* c : st->cns)
    if (c) arrayProcessCNS_reset(c);
  clear_chain(st);
  for (auto*& v : st->vad) {
    // Each detector is replaced by a new one. If that fails the slot becomes null and the channel
    // counts as voiced.
    if (v) WebRtcVad_Free(v);
    v = aiot_vad_create(2);
  }
}

void qorvak_aiot_free(AiotHandle* aiot) {
  if (!aiot) return;
  // The state goes first, as its pointer lives in the handle.
  if (aiot->state) release_state(aiot->state);
  std::free(aiot);
}

int qorvak_aiot_aec_process(AiotHandle* aiot, const short* in, void*, void*, int interleaved, int rate48) {
  AiotState* st = aiot->state;
  const int n = rate48 == 1 ? kFrame48 : kFrame;
  // Sorts four channels into rows. Sample 2 of channel 1 is in[9] when interleaved and in[482]
  // when planar at 48 kHz. At 16 kHz only the first 160 entries of each row are written.
  for (int c = 0; c < 4; ++c)
    for (int i = 0; i < n; ++i) st->pcm_in[c][i] = interleaved == 1 ? in[4 * i + c] : in[c * n + i];
  if (rate48 == 1) {
    // The down-sampler takes its four inputs 480 apart.
    spl_resampler_bank_down(st->spl_states, st->pcm_in[0], st->pcm_out[0], 4);
  }
  return 1;
}

// Independent of qorvak_aiot_test, which does not use the beamformer. The out buffer needs 480
// samples when up48 is 1 and 160 otherwise.
int qorvak_aiot_beam_process(AiotHandle* aiot, const float* mics, const float* presence, void*, short* out,
                             int up48) {
  AiotState* st = aiot->state;
  arrayProcessBeamfrom_process(st->beamformer, presence, 0.0f, mics, st->beam_spec, st->beam_out);
  int16_t pcm[kFrame];
  // Samples beyond the 16-bit range are clamped rather than wrapped, and a NaN becomes 0.
  for (int n = 0; n < kFrame; ++n) pcm[n] = to_int16(st->beam_out[n]);
  if (up48 == 1) {
    spl_resampler_bank_up(st->spl_states, pcm, out);
  } else {
    std::memcpy(out, pcm, sizeof pcm);
  }
  return 1;
}
