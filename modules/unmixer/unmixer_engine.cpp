/*
 * Runs the voice separation one 10 ms frame at a time. A frame is brought down to 16 kHz and the
 * 16-bit scale, high-passed and echo-cancelled per microphone; the voice detector's verdict on the
 * reference then decides whether it is copied or sent through the block separation before it goes
 * back up to 48 kHz. The state behind AiotHandle carries filter history, cancellers and
 * half-filled blocks from frame to frame, so the frames of a handle must come in order and one at
 * a time.
 */
#include "unmixer_engine.h"

#include <speex/speex_resampler.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>

#include "SpeexResamplerAdapter.h"
#include "aec_core.h"
#include "aec_core_internal.h"
#include "qk_highpass.h"
#include "unmixer_bss.h"
#include "webrtc_legacy_api.h"

namespace qk::unmixer {
namespace {

constexpr int kResamplerQuality = 8;

// Allocated zeroed in one piece, which lets release take a half-built state. Between calls the
// write and read positions are 0 or 160. The two rows of bss_in lie back to back, the planar
// layout arrayProcessBSS expects.
struct SeparationState {
  SpeexResamplerState* down[3];  // microphone 0, microphone 1, reference
  SpeexResamplerState* up[2];
  void* aec[2];
  UnmixBssState* bss;
  int32_t bss_write_pos;
  int32_t bss_read_pos;
  float bss_in[2][kBssHop];
  float bss_out[2][kBssHop];
  VadInst* vad;
  float hp_state[2][3];

  // Working memory of one frame.
  float mic[2][kFrame16];
  float ref[kFrame16];
  float echo_free[2][kFrame16];
  float linear[2][kFrame16];
  float result[2][kFrame16];
  float bss_work[2 * kBssHop];
  float bss_spec[2 * 2 * kBssBins];
  float bss_block_out[2 * kBssHop];
  int16_t pcm[kFrame16];
};

void print_config_result(int rc) {
  std::printf(rc == 0 ? "WebRtcAec_set_config successful\n" : "WebRtcAec_set_config failed\n");
}

webrtc::AecConfig aec_config(int16_t nlp_mode, float alpha_dts, float hnl_l, float hnl_h) {
  webrtc::AecConfig c{};
  c.nlpMode = nlp_mode;
  c.skewMode = 0;
  c.metricsMode = 0;
  c.delay_logging = 0;
  c.div_psdw_th = 8.0f;
  c.alpha_dts = alpha_dts;
  c.hnlFbIdx_L = hnl_l;
  c.hnlFbIdx_H = hnl_h;
  return c;
}

// Failures are printed, not returned: engine_init takes the canceller as it is, and engine_process
// learns of trouble from the return code of WebRtcAec_Process. The configuration set here serves
// until engine_config replaces it.
void* create_canceller() {
  void* aec = webrtc::WebRtcAec_Create();
  // This deliverable's suppression stage starts its smoothed powers at 0.
  if (webrtc::AecCore* core = webrtc::WebRtcAec_aec_core(aec)) webrtc::aec_core_set_power_start(core, 0.0f);
  const int rc = webrtc::WebRtcAec_Init(aec, 16000, 16000);
  std::printf(rc == 0 ? "WebRtcAec_Init successful\n" : "WebRtcAec_Init failed\n");
  print_config_result(webrtc::WebRtcAec_set_config(aec, aec_config(0, 0.0f, 0.8f, 0.85f)));
  return aec;
}

// Null after a failure, with the instance already freed. The engine still runs then, but without a
// detector it does not separate.
VadInst* create_vad() {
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
  if (WebRtcVad_set_mode(vad, 0) != 0) {
    std::perror("WebRtcVad_set_mode failed!");
    WebRtcVad_Free(vad);
    return nullptr;
  }
  return vad;
}

void release(SeparationState* st) {
  if (!st) return;
  for (SpeexResamplerState* r : st->down)
    if (r) speex_resampler_destroy(r);
  for (SpeexResamplerState* r : st->up)
    if (r) speex_resampler_destroy(r);
  for (void* a : st->aec) webrtc::WebRtcAec_Free(a);
  bss_free(st->bss);
  if (st->vad) WebRtcVad_Free(st->vad);
  std::free(st);
}

}  // namespace

void to_pcm16(const float* x, int n, int16_t* out) {
  for (int i = 0; i < n; ++i) {
    const float v = x[i];
    // NaN has to go first: it fails both range checks and would reach the cast, which is undefined
    // for values an int16_t cannot hold. Infinities end in the saturating branches; -1.9 becomes
    // -1.
    if (!(v == v))
      out[i] = 0;
    else if (v >= 32767.0f)
      out[i] = 32767;
    else if (v <= -32768.0f)
      out[i] = -32768;
    else
      out[i] = static_cast<int16_t>(v);  // truncation towards zero
  }
}

// The public fields of the new handle are 0, so the caller has to fill them before engine_config.
// A missing resampler or separation fails the creation, a missing detector does not.
AiotHandle* engine_init(float dis) {
  auto* aiot = static_cast<AiotHandle*>(std::calloc(1, sizeof(AiotHandle)));
  auto* st = static_cast<SeparationState*>(std::calloc(1, sizeof(SeparationState)));
  if (!aiot || !st) {
    std::printf("qorvak_aiot_init: out of memory\n");
    std::free(aiot);
    std::free(st);
    return nullptr;
  }
  bool ok = true;
  int err = 0;
  for (int i = 0; i < 3; ++i) {
    st->down[i] = speex_resampler_init(1, 48000, 16000, kResamplerQuality, &err);
    ok = ok && st->down[i];
  }
  for (int i = 0; i < 2; ++i) {
    st->up[i] = speex_resampler_init(1, 16000, 48000, kResamplerQuality, &err);
    ok = ok && st->up[i];
  }
  for (int m = 0; m < 2; ++m) st->aec[m] = create_canceller();
  st->bss = bss_create(dis);
  ok = ok && st->bss;
  if (!ok) {
    // A half-built engine must not run; the module passes audio through.
    std::printf("qorvak_aiot_init: out of memory\n");
    release(st);
    std::free(aiot);
    return nullptr;
  }
  st->bss_write_pos = 0;
  st->bss_read_pos = 0;
  st->vad = create_vad();
  aiot->state = st;
  return aiot;
}

// Copies the record into the parts that use it; a field changed later has no effect until the next
// call.
void engine_config(AiotHandle* aiot) {
  if (!aiot || !aiot->state) return;
  auto* st = static_cast<SeparationState*>(aiot->state);
  const webrtc::AecConfig c = aec_config(static_cast<int16_t>(aiot->aec_nlpMode), aiot->aec_alpha_dts,
                                         aiot->aec_hnlFbIdx_L, aiot->aec_hnlFbIdx_H);
  for (void* a : st->aec) print_config_result(webrtc::WebRtcAec_set_config(a, c));

  UnmixBssState* b = st->bss;
  b->bf_alpha = aiot->bf_alpha;
  b->bf_gamma = aiot->bf_gamma;
  b->bf_chgamma = aiot->bf_chgamma;
  // Bins are 25 Hz apart and the division drops the remainder: 800 and 810 both give bin 32.
  b->bf_chfrq_bin = aiot->bf_chfrq / 25;
  b->alpha_y12 = aiot->alpha_y12;
  b->band_edge = static_cast<float>(aiot->band_edge * std::numbers::pi / 180.0);
  b->gamma_post = aiot->gamma_post;
  b->cohth = aiot->cohth;

  if (st->vad && WebRtcVad_set_mode(st->vad, aiot->vad_mode) != 0) std::perror("WebRtcVad_set_mode failed!");
}

int engine_process(AiotHandle* aiot, const float* near, const float* far, float* out) {
  if (!aiot || !aiot->state || !near || !far || !out) return 1;
  auto* st = static_cast<SeparationState*>(aiot->state);

  // Each channel has a resampler of its own because the filter keeps history between frames. 480
  // samples at 48 kHz become 160.
  speex_resample_block(st->down[0], near, kFrame48, st->mic[0], kFrame16);
  speex_resample_block(st->down[1], near + kFrame48, kFrame48, st->mic[1], kFrame16);
  speex_resample_block(st->down[2], far, kFrame48, st->ref, kFrame16);
  for (int i = 0; i < kFrame16; ++i) {
    st->mic[0][i] *= 32768.0f;
    st->mic[1][i] *= 32768.0f;
    st->ref[i] *= 32768.0f;
  }
  for (int m = 0; m < 2; ++m) qk::dsp::highpass100_16k(st->mic[m], kFrame16, st->hp_state[m]);

  for (int m = 0; m < 2; ++m) {
    // The reference goes in before the microphone signal of the same frame, since the canceller
    // estimates the echo from what it has buffered.
    webrtc::WebRtcAec_BufferFarend(st->aec[m], st->ref, kFrame16);
    const float* near_bands[1] = {st->mic[m]};
    float* out_bands[1] = {st->echo_free[m]};
    float* out2_bands[1] = {st->linear[m]};
    const int rc = webrtc::WebRtcAec_Process(st->aec[m], near_bands, 1, out_bands, out2_bands, kFrame16, 0, 0, 0, 1);
    // A canceller that could not be set up writes nothing: its microphone
    // goes on unprocessed rather than as the previous frame.
    if (rc != 0 && rc != webrtc::AEC_BAD_PARAMETER_WARNING)
      std::memcpy(st->echo_free[m], st->mic[m], sizeof st->echo_free[m]);
  }

  // -1 stands for no verdict, for want of a detector or because it reported an error. Only a clear
  // 0, no speech in the reference, opens the separation path below.
  int active = -1;
  if (st->vad) {
    to_pcm16(st->ref, kFrame16, st->pcm);
    active = WebRtcVad_Process(st->vad, 16000, st->pcm, kFrame16);
  }

  if (active != 0) {
    std::memcpy(st->result, st->echo_free, sizeof st->result);
  } else {
    for (int m = 0; m < 2; ++m)
      std::memcpy(&st->bss_in[m][st->bss_write_pos], st->echo_free[m], kFrame16 * sizeof(float));
    // Every second frame on this path completes a block. In a new engine frame 1 fills the first
    // half and plays zeros, frame 2 completes the block and plays its first half, frame 3 plays
    // the second half. With the 20 ms lag of the overlap-add that makes 30 ms. Frames with speech
    // leave both positions where they are.
    st->bss_write_pos += kFrame16;
    if (st->bss_write_pos >= kBssHop) {
      st->bss_write_pos = 0;
      std::memcpy(st->bss_work, st->bss_in, sizeof st->bss_work);
      std::memset(st->bss_spec, 0, sizeof st->bss_spec);
      arrayProcessBSS(st->bss, st->bss_work, st->bss_spec, st->bss_block_out);
      std::memcpy(st->bss_out, st->bss_block_out, sizeof st->bss_out);
      st->bss_read_pos = 0;
    }
    for (int m = 0; m < 2; ++m)
      std::memcpy(st->result[m], &st->bss_out[m][st->bss_read_pos], kFrame16 * sizeof(float));
    st->bss_read_pos += kFrame16;
    if (st->bss_read_pos >= kBssHop) st->bss_read_pos = 0;
  }

  for (int m = 0; m < 2; ++m) {
    for (int i = 0; i < kFrame16; ++i) st->result[m][i] *= 1.0f / 32768.0f;
    speex_resample_block(st->up[m], st->result[m], kFrame16, out + m * kFrame48, kFrame48);
  }
  return 1;
}

void engine_free(AiotHandle* aiot) {
  if (!aiot) return;
  release(static_cast<SeparationState*>(aiot->state));
  std::free(aiot);
}

}  // namespace qk::unmixer

extern "C" {
AiotHandle* qorvak_aiot_init(float dis) { return qk::unmixer::engine_init(dis); }
void qorvak_aiot_config(AiotHandle* aiot) { qk::unmixer::engine_config(aiot); }
int qorvak_aiot_process(AiotHandle* aiot, const float* near, const float* far, float* out) {
  return qk::unmixer::engine_process(aiot, near, far, out);
}
void qorvak_aiot_free(AiotHandle* aiot) { qk::unmixer::engine_free(aiot); }
}
