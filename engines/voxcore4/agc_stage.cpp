// Gain stage over the legacy AGC of webrtc-audio-processing in fixed
// digital mode: float samples on the 16-bit scale are rounded to 16 bits,
// run through the AGC 10 ms at a time, and written back.
#include <cmath>
#include <cstdlib>

#include "blocks.h"

namespace {

// The library's kernels are function pointers that only WebRtcSpl_Init
// sets; the voice-activity detector would call it, this engine has none.
const bool g_spl_ready = (WebRtcSpl_Init(), true);

// 10 ms at 48 kHz, the size of the stack buffers in webrtc_agc_process. A higher rate can be
// created but is refused there: 96000 gives frames of 960.
constexpr int kMaxChunk = 480;

// Rounds halves away from zero, so 2.5 gives 3 and -2.5 gives -3. Limiting comes first so the cast
// stays in range: 32767.5 truncates to 32767. NaN is caught before that because it passes both
// comparisons.
int16_t to_agc_sample(float x) {
  if (std::isnan(x)) return 0;
  if (x > 32767.0f) x = 32767.0f;
  if (x < -32768.0f) x = -32768.0f;
  return static_cast<int16_t>(x >= 0.0f ? x + 0.5f : x - 0.5f);
}

int init_instance(AgcWrapper* agc) {
  return WebRtcAgc_Init(agc->instance, 0, 255, kAgcModeFixedDigital, static_cast<uint32_t>(agc->sample_rate));
}

}  // namespace

AgcWrapper* webrtc_agc_create(int32_t sample_rate) {
  (void)g_spl_ready;
  if (sample_rate <= 0) return nullptr;
  auto* agc = static_cast<AgcWrapper*>(std::calloc(1, sizeof(AgcWrapper)));
  if (!agc) return nullptr;
  agc->sample_rate = sample_rate;
  agc->frame_len = sample_rate / 100;
  agc->enabled = 1;
  agc->compression_gain_db = 8;
  agc->target_level_dbfs = 3;
  agc->limiter_enable = 1;
  agc->instance = WebRtcAgc_Create();
  // The order matters, as each step needs the one before it. webrtc_agc_free copes with a missing
  // instance, so it serves all three failures.
  if (!agc->instance || init_instance(agc) != 0 || webrtc_agc_apply_config(agc) != 1) {
    webrtc_agc_free(agc);
    return nullptr;
  }
  return agc;
}

void webrtc_agc_free(AgcWrapper* agc) {
  if (!agc) return;
  if (agc->instance) WebRtcAgc_Free(agc->instance);
  std::free(agc);
}

// Returns 1 on success, unlike the library, where 0 means success.
int webrtc_agc_apply_config(AgcWrapper* agc) {
  if (!agc || !agc->instance) return 0;
  WebRtcAgcConfig config{};
  config.targetLevelDbfs = agc->target_level_dbfs;
  config.compressionGaindB = agc->compression_gain_db;
  config.limiterEnable = agc->limiter_enable;
  return WebRtcAgc_set_config(agc->instance, config) == 0 ? 1 : 0;
}

// Works in place and needs len to be a whole number of 10 ms frames, such as 160 or 320 at 16 kHz.
// A disabled stage counts as success and leaves the samples alone.
int webrtc_agc_process(AgcWrapper* agc, float* samples, int32_t len) {
  if (!agc || !samples || !agc->instance) return 0;
  if (!agc->enabled) return 1;
  const int n = agc->frame_len;
  if (n < 1 || n > kMaxChunk || len < 1 || len % n != 0) return 0;
  int16_t in[kMaxChunk], out[kMaxChunk];
  for (int32_t at = 0; at < len; at += n) {
    float* chunk = samples + at;
    for (int i = 0; i < n; ++i) in[i] = to_agc_sample(chunk[i]);
    const int16_t* bands_in[1] = {in};
    int16_t* bands_out[1] = {out};
    uint8_t saturated = 0;
    if (WebRtcAgc_Process(agc->instance, bands_in, 1, static_cast<size_t>(n), bands_out, agc->mic_level_in,
                          &agc->mic_level_out, 0, &saturated) != 0) {
      // Chunks before the failing one have already been overwritten; this one and the later ones
      // keep their input.
      return 0;
    }
    for (int i = 0; i < n; ++i) chunk[i] = out[i];
  }
  return 1;
}

void webrtc_agc_reset(AgcWrapper* agc) {
  if (!agc || !agc->instance) return;
  if (init_instance(agc) != 0) {
    front_log_print("WebRTC AGC reset init failed");
    return;
  }
  // Initialising puts the library's own settings back, so the stored ones must be applied again
  // afterwards.
  if (webrtc_agc_apply_config(agc) != 1) front_log_print("WebRTC AGC reset config failed");
  agc->mic_level_in = 0;
  agc->mic_level_out = 0;
}

void webrtc_agc_set_enabled(AgcWrapper* agc, int flag) {
  if (agc) agc->enabled = flag != 0;
}

// The gain is limited to 0..90 dB and rounded, so 8.5 is stored as 9; NaN and infinity leave the
// old gain in place. The new value stays stored even if the library rejects it.
void webrtc_agc_set_gain(AgcWrapper* agc, float gain_db) {
  if (!agc || !std::isfinite(gain_db)) return;
  const float g = gain_db < 0.0f ? 0.0f : gain_db > 90.0f ? 90.0f : gain_db;
  agc->compression_gain_db = static_cast<int16_t>(g + 0.5f);
  if (webrtc_agc_apply_config(agc) != 1) front_log_print("WebRTC AGC set gain failed");
}
