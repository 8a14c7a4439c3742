// The private state behind the four-microphone engine's handle. The
// engine's tests read it to see what a call did to the blocks.
#pragma once

#include <speex/speex_resampler.h>

#include "blocks.h"
#include "qorvak_voxcore4.h"

using qk::vc4::kBins;
using qk::vc4::kFrame;
using qk::vc4::kFrame48;
using qk::vc4::kMaxBlock;
using qk::vc4::kMaxBlockBins;
using qk::vc4::kMics;
using qk::vc4::kRefs;

struct AiotState {
  SplResamplerBank* spl_states;
  MaskBeamformer* beamformer;
  MdfEcho4* echo_canceller;
  SpectralAgc4* spectral_agc;
  AgcWrapper* webrtc_agc;
  S1mState* s1m_first;
  S1mState* s1m_second;
  SpeexResamplerState* up_resampler;
  float beam_out[kMaxBlock];
  uint8_t eq_en_copy;

  // Working memory of one frame.
  int16_t pcm48[kMics + kRefs][kFrame48];
  int16_t pcm16[kMics + kRefs][kFrame];
  float in16[kMics + kRefs][kFrame];
  float linear[kMics][kFrame];
  float echo_free[kMics][kFrame];
  float aec_gain[kBins];
  float estimate[kFrame];
  float s1m_spec[2 * kBins];
  float beam_spec[2 * kMaxBlockBins];
  float local_out[kMaxBlock];
  float second[kFrame];
  float post[kFrame];
};
