// The signal-processing library's fixed 3:1 and 1:3 resamplers on 16-bit
// samples: one 48-to-16 kHz state per input channel, one 16-to-48 kHz
// state, and one working area that every call of the bank uses in turn.
// Each engine makes one bank for its own channel count.
#pragma once

#include <cstdint>

#include "webrtc_legacy_api.h"

inline constexpr int kSplBankMaxChannels = 6;

struct SplResamplerBank {
  int32_t channels;  // down-sampling states in use, 1..kSplBankMaxChannels
  WebRtcSpl_State48khzTo16khz* down[kSplBankMaxChannels];
  int32_t scratch[kWebRtcSplDownTmpWords];
  WebRtcSpl_State16khzTo48khz* up;
};

// A bank with `channels` down-samplers and one up-sampler, every state
// reset; null when channels is outside 1..kSplBankMaxChannels or memory
// runs out.
SplResamplerBank* spl_resampler_bank_create(int channels);
void spl_resampler_bank_reset(SplResamplerBank* bank);
void spl_resampler_bank_free(SplResamplerBank* bank);  // null is ignored
// Channels 0..count-1 (count limited to the bank's channels): in holds
// 480 samples per channel, out receives 160 per channel, both planar.
void spl_resampler_bank_down(SplResamplerBank* bank, const int16_t* in, int16_t* out, int count);
// 160 samples at 16 kHz -> 480 at 48 kHz.
void spl_resampler_bank_up(SplResamplerBank* bank, const int16_t* in, int16_t* out);
