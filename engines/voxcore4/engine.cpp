// The exported-function engine: six down-samplers, the echo canceller, the
// first S1M pass, the mask beamformer and the gain stage; output once per
// beamformer block.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "SpeexResamplerAdapter.h"
#include "engine_state.h"

using namespace qk::vc4;

namespace {

// Turns 48 kHz 16-bit frames into enhanced 16 kHz speech along two routes over the same blocks.
// qorvak_aiot_test takes microphones and references through down-sampling, echo cancellation, the
// first S1M pass, the beamformer and the WebRTC gain, and delivers floats per block.
// qorvak_aiot_process has no references, skips the canceller, adds the second S1M pass and
// delivers 160 integers per call. Public fields reach the blocks through qorvak_aiot_config. Both
// routes share filter memories and the working buffers in AiotState, so calls on one handle must
// not overlap.
void write_defaults(AiotHandle* aiot) {
  aiot->aec_en = 1;
  aiot->aecnlp_en = 1;
  aiot->aec_alpha_dtd = 0.3f;
  aiot->bf_en = 1;
  aiot->bf_process_frames = 3;
  aiot->bf_mode = 0;
  aiot->bf_scale = 1.0f;
  // -1 fails usable_constant, so the beamformer's own smoothing values stay until the caller
  // writes one within 0..1.
  for (int i = 0; i < 3; ++i) aiot->bf_smooth_a[i] = aiot->bf_smooth_b[i] = -1.0f;
  aiot->ns_en = 1;
  aiot->mask_min = 0.5f;
  aiot->agc_en = 1;
  aiot->agc_maxgain = 8.0f;
  aiot->eq_en = 1;
}

// Also serves qorvak_aiot_init with a half-built state, where pointers may be null;
// speex_resampler_destroy would dereference a null one, hence its check.
void release_state(AiotState* st) {
  spl_resampler_bank_free(st->spl_states);
  maskBeamformer_free(st->beamformer);
  mdfEcho_free(st->echo_canceller);
  spectralAgc4_free(st->spectral_agc);
  webrtc_agc_free(st->webrtc_agc);
  s1m_free(st->s1m_first);
  s1m_free(st->s1m_second);
  if (st->up_resampler) speex_resampler_destroy(st->up_resampler);
  std::free(st);
}

// A NaN in the clamps passes through unchanged, as the values it guards.
float clamp01(float x) { return x > 1.0f ? 1.0f : x < 0.0f ? 0.0f : x; }

bool usable_constant(float x) { return std::isfinite(x) && x >= 0.0f && x <= 1.0f; }

void to_float(const int16_t* in, float* out, int n) {
  for (int i = 0; i < n; ++i) out[i] = in[i];
}

// The S1M pass, or the input itself where it gives nothing.
const float* s1m_or_input(S1mState* s1m, const float* in, float* spec, float* out) {
  // The result may be the input itself, so callers must use the returned pointer and not read out
  // directly.
  return s1m_process_frame(s1m, in, spec, out) == 1 ? out : in;
}

}  // namespace

AiotHandle* qorvak_aiot_init(void) {
  auto* aiot = static_cast<AiotHandle*>(std::calloc(1, sizeof(AiotHandle)));
  auto* st = static_cast<AiotState*>(std::calloc(1, sizeof(AiotState)));
  if (!aiot || !st) {
    front_log_print("qorvak_aiot_init: out of memory\n");
    std::free(aiot);
    std::free(st);
    return nullptr;
  }
  aiot->state = st;
  st->spl_states = spl_resampler_bank_create(kMics + kRefs);
  st->echo_canceller = mdfEcho_create();
  st->beamformer = maskBeamformer_create();
  st->spectral_agc = spectralAgc4_create();
  st->webrtc_agc = webrtc_agc_create(16000);
  st->s1m_first = s1m_load_model(nullptr);
  st->s1m_second = s1m_load_model(nullptr);
  int err = 0;
  st->up_resampler = speex_resampler_init(1, 16000, 48000, 8, &err);
  // The frame functions rely on every block but the S1M passes: no
  // half-made engine goes out.
  if (!st->spl_states || !st->echo_canceller || !st->beamformer || !st->beamformer->fft || !st->spectral_agc ||
      !st->webrtc_agc || !st->up_resampler) {
    front_log_print("qorvak_aiot_init: a processing block could not be made\n");
    release_state(st);
    std::free(aiot);
    return nullptr;
  }
  write_defaults(aiot);
  return aiot;
}

void qorvak_aiot_config(AiotHandle* aiot) {
  if (!aiot || !aiot->state) return;
  AiotState* st = aiot->state;

  // The path is the caller's text: never read past the field.
  const char* path = aiot->model_path;
  if (!std::memchr(aiot->model_path, '\0', sizeof aiot->model_path)) {
    front_log_print("model_path is not NUL-terminated within %d bytes: taken as empty",
                    static_cast<int>(sizeof aiot->model_path));
    path = "";
  }
  // Each call replaces both passes, so a repeated config loads the model again and drops whatever
  // the old passes had built up.
  s1m_free(st->s1m_first);
  s1m_free(st->s1m_second);
  st->s1m_first = s1m_load_model(path);
  st->s1m_second = s1m_load_model(path);

  st->echo_canceller->aec_en = aiot->aec_en;
  st->echo_canceller->aecnlp_en = aiot->aecnlp_en;
  aiot->aec_alpha_dtd = clamp01(aiot->aec_alpha_dtd);
  for (float& a : st->echo_canceller->alpha_dtd) a = aiot->aec_alpha_dtd;

  // Bounds the block length, as beam_out and local_out hold at most kMaxBlock samples: 0 becomes 1
  // and 9 becomes kMaxFrames.
  if (aiot->bf_process_frames < 1) aiot->bf_process_frames = 1;
  if (aiot->bf_process_frames > kMaxFrames) aiot->bf_process_frames = kMaxFrames;
  maskBeamformer_set_frames(st->beamformer, aiot->bf_process_frames);
  if (aiot->bf_mode != 0 && aiot->bf_mode != 1) aiot->bf_mode = 0;
  // clamp01 lets NaN through and would turn minus infinity into 0, so non-finite values become 1
  // first.
  if (!std::isfinite(aiot->bf_scale)) aiot->bf_scale = 1.0f;
  aiot->bf_scale = clamp01(aiot->bf_scale);
  MaskBeamformer* bf = st->beamformer;
  for (int i = 0; i < 3; ++i) {
    // A value out of range is skipped, not clamped: -1 after an earlier 0.9 keeps 0.9 in force.
    if (usable_constant(aiot->bf_smooth_a[i])) bf->smooth_target[i] = aiot->bf_smooth_a[i];
    if (usable_constant(aiot->bf_smooth_b[i])) bf->smooth_noise[i] = aiot->bf_smooth_b[i];
  }
  bf->bf_mode = aiot->bf_mode;
  bf->bf_scale = aiot->bf_scale;
  bf->bf_en = aiot->bf_en;

  s1m_set_enabled(st->s1m_first, aiot->bf_en != 0);
  s1m_set_enabled(st->s1m_second, aiot->ns_en != 0);
  aiot->mask_min = clamp01(aiot->mask_min);
  s1m_set_mask_min(st->s1m_first, aiot->mask_min);
  s1m_set_mask_min(st->s1m_second, aiot->mask_min);

  st->spectral_agc->enable = aiot->agc_en;
  st->spectral_agc->agc.max_gain = aiot->agc_maxgain;
  webrtc_agc_set_enabled(st->webrtc_agc, aiot->agc_en != 0);
  webrtc_agc_set_gain(st->webrtc_agc, aiot->agc_maxgain);
  st->eq_en_copy = aiot->eq_en;
}

int qorvak_aiot_test(AiotHandle* aiot, const int16_t* mic, const int16_t* ref, float* out, int16_t* down16k) {
  AiotState* st = aiot->state;
  std::memcpy(st->pcm48[0], mic, sizeof(int16_t) * kMics * kFrame48);
  std::memcpy(st->pcm48[kMics], ref, sizeof(int16_t) * kRefs * kFrame48);
  // A caller's buffer replaces the internal one and must hold 6 x 160 = 960 samples.
  int16_t* pcm16 = down16k ? down16k : st->pcm16[0];
  spl_resampler_bank_down(st->spl_states, st->pcm48[0], pcm16, kMics + kRefs);
  to_float(pcm16, st->in16[0], (kMics + kRefs) * kFrame);

  mdfEcho_process(st->echo_canceller, st->in16[0], st->in16[kMics], st->linear[0], st->echo_free[0], st->aec_gain);
  // The S1M pass hears the linear output, before the residual stage, while the beamformer below
  // gets echo_free.
  const float* estimate = s1m_or_input(st->s1m_first, st->linear[0], st->s1m_spec, st->estimate);

  // out needs L samples even when no block is finished, since the zeros fill it too: three frames
  // make 480.
  const int L = maskBeamformer_get_block_len(st->beamformer);
  if (!maskBeamformer_process(st->beamformer, st->echo_free[0], estimate, st->beam_spec, st->beam_out)) {
    std::memset(out, 0, sizeof(float) * L);
    return 0;
  }
  // A failed gain stage is only logged; beam_out still goes out and the call returns 1.
  if (!webrtc_agc_process(st->webrtc_agc, st->beam_out, L)) {
    front_log_print("WebRTC AGC process failed in qorvak_aiot_test, len=%d", L);
  }
  std::memcpy(out, st->beam_out, sizeof(float) * L);
  return 1;
}

int qorvak_aiot_process(AiotHandle* aiot, const int16_t* in, int len, void*, int16_t* out, int interleaved) {
  if (len != kMics * kFrame48) {
    front_log_print("input len must be 4 * 480 ! (%d)", len);
    return 0;
  }
  AiotState* st = aiot->state;
  for (int c = 0; c < kMics; ++c) {
    for (int i = 0; i < kFrame48; ++i) {
      // Sample 2 of microphone 1 is in[9] when interleaved and in[482] when planar.
      st->pcm48[c][i] = interleaved == 1 ? in[kMics * i + c] : in[c * kFrame48 + i];
    }
  }
  spl_resampler_bank_down(st->spl_states, st->pcm48[0], st->pcm16[0], kMics);
  to_float(st->pcm16[0], st->in16[0], kMics * kFrame);

  const float* a = s1m_or_input(st->s1m_first, st->in16[0], st->s1m_spec, st->estimate);
  // Until a block completes, the first S1M result, or microphone 0 itself, goes on, so each call
  // yields 160 samples.
  const float* b = a;
  if (maskBeamformer_process(st->beamformer, st->in16[0], a, st->beam_spec, st->local_out)) {
    // Only the newest frame of a finished block is used: of 480 samples, 320 to 479.
    b = st->local_out + maskBeamformer_get_block_len(st->beamformer) - kFrame;
  }
  const float* c = s1m_or_input(st->s1m_second, b, st->s1m_spec, st->second);
  // c may point into in16, estimate, local_out or second; the copy lets the gain stage work in
  // place without changing them.
  std::memmove(st->post, c, sizeof st->post);
  if (!webrtc_agc_process(st->webrtc_agc, st->post, kFrame)) {
    front_log_print("WebRTC AGC process failed in qorvak_aiot_process");
  }
  for (int i = 0; i < kFrame; ++i) out[i] = pcm16_toward_zero(st->post[i]);
  return 1;
}

void qorvak_aiot_reset(AiotHandle* aiot) {
  AiotState* st = aiot->state;
  spl_resampler_bank_reset(st->spl_states);
  maskBeamformer_reset(st->beamformer);
  mdfEcho_reset(st->echo_canceller);
  spectralAgc4_reset(st->spectral_agc);
  webrtc_agc_reset(st->webrtc_agc);
  s1m_reset(st->s1m_first);
  s1m_reset(st->s1m_second);
  std::memset(st->beam_out, 0, sizeof st->beam_out);
  if (st->up_resampler) speex_resampler_reset_mem(st->up_resampler);
  // This restores the public fields but not model_path; qorvak_aiot_config must follow for the
  // blocks to take them.
  write_defaults(aiot);
}

// Restarts the beamformer without touching the echo filter or the S1M passes.
void qorvak_aiot_beam_reset(AiotHandle* aiot) {
  if (!aiot || !aiot->state) return;
  if (aiot->state->beamformer) maskBeamformer_reset(aiot->state->beamformer);
  std::memset(aiot->state->beam_out, 0, sizeof aiot->state->beam_out);
}

int qorvak_aiot_get_beam_frame_len(AiotHandle* aiot) {
  // Falls back to the default of three frames, 480 samples, when there is no beamformer to ask.
  if (!aiot || !aiot->state || !aiot->state->beamformer) return 3 * kFrame;
  return maskBeamformer_get_block_len(aiot->state->beamformer);
}

int qorvak_aiot_beam_process(void) { return 1; }
// One function under both names.
extern "C" int qorvak_aiot_aec_process(void) __attribute__((alias("qorvak_aiot_beam_process")));

void resampler_16_48(AiotHandle* aiot, const int16_t* in, int16_t* out, int enable) {
  if (enable != 1) return;
  spl_resampler_bank_up(aiot->state->spl_states, in, out);
}

void resampler_16_48_spx(AiotHandle* aiot, const float* in, float* out, int enable) {
  if (enable != 1) return;
  // The filter memory of up_resampler is separate from the bank's and carries over between calls,
  // so each call must continue the same signal.
  speex_resample_block(aiot->state->up_resampler, in, kFrame, out, kFrame48);
}

void qorvak_aiot_free(AiotHandle* aiot) {
  if (!aiot) return;
  if (aiot->state) release_state(aiot->state);
  std::free(aiot);
}
