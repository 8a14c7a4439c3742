/*
 * Converts sample rates through the Speex resampler, either in a free function that fills a block
 * of fixed length or through an object that owns one Speex state. The state must be created by
 * init before process or processInt, which return -1 without it; destroy clears the pointer, so
 * init can run again.
 */
#include "SpeexResamplerAdapter.h"

#include <speex/speex_resampler.h>

#include <cstdio>
#include <cstring>

void speex_resample_block(SpeexResamplerState_* r, const float* in, unsigned inLen, float* out, unsigned outLen) {
  spx_uint32_t got_in = inLen, got_out = outLen;
  speex_resampler_process_float(r, 0, in, &got_in, out, &got_out);
  // Speex may produce fewer samples than asked for. If 160 are wanted and 150 come, the last 10
  // become silence.
  for (spx_uint32_t i = got_out; i < outLen; ++i) out[i] = 0.0f;
}

int SpeexResamplerAdapter::init(unsigned channels, unsigned inRate, unsigned outRate) {
  if (mState) {
    std::printf("??? dont do that\n");
    return 0;
  }
  int err = 0;
  mState = speex_resampler_init(channels, inRate, outRate, kQuality, &err);
  if (mState) err = speex_resampler_set_rate(mState, inRate, outRate);
  return err;
}

int SpeexResamplerAdapter::process(unsigned channel, const float* in, unsigned inLen, float* out,
                                   unsigned* outLen) {
  if (!mState) {
    std::printf("ptr error!!!\n");
    return -1;
  }
  if (inLen == *outLen) {
    std::memcpy(out, in, sizeof(float) * inLen);
    return 0;
  }
  spx_uint32_t ilen = inLen;
  // On entry *outLen is the room in out; afterwards it holds the samples written.
  spx_uint32_t olen = *outLen;
  int r = speex_resampler_process_float(mState, channel, in, &ilen, out, &olen);
  *outLen = olen;
  return r;
}

int SpeexResamplerAdapter::processInt(unsigned channel, const short* in, unsigned inLen,
                                      short* out, unsigned* outLen) {
  if (!mState) return -1;
  spx_uint32_t ilen = inLen;
  spx_uint32_t olen = *outLen;
  int r = speex_resampler_process_int(mState, channel, in, &ilen, out, &olen);
  *outLen = olen;
  return r;
}

void SpeexResamplerAdapter::destroy() {
  if (mState) {
    speex_resampler_destroy(mState);
    mState = nullptr;
  }
}
