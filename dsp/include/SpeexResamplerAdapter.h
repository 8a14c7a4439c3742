// One-stream resampler interface and its speexdsp implementation.
#pragma once
#include <cstdint>

struct SpeexResamplerState_;

// One block through a speexdsp resampler (channel 0); what it leaves short
// of outLen reads as silence rather than stale samples.
void speex_resample_block(SpeexResamplerState_* r, const float* in, unsigned inLen, float* out, unsigned outLen);

class BaseResampleAdapter {
 public:
  virtual ~BaseResampleAdapter() = default;
  virtual int init(unsigned channels, unsigned inRate, unsigned outRate) = 0;
  virtual int process(unsigned channel, const float* in, unsigned inLen, float* out,
                      unsigned* outLen) = 0;
  virtual int processInt(unsigned channel, const short* in, unsigned inLen, short* out,
                         unsigned* outLen) = 0;
  virtual void destroy() = 0;
};

class SpeexResamplerAdapter : public BaseResampleAdapter {
 public:
  // Quality of the stream stages' resamplers (0..10).
  static constexpr int kQuality = 9;

  SpeexResamplerAdapter() = default;
  ~SpeexResamplerAdapter() override { destroy(); }
  SpeexResamplerAdapter(const SpeexResamplerAdapter&) = delete;
  SpeexResamplerAdapter& operator=(const SpeexResamplerAdapter&) = delete;

  int init(unsigned channels, unsigned inRate, unsigned outRate) override;
  int process(unsigned channel, const float* in, unsigned inLen, float* out,
              unsigned* outLen) override;
  int processInt(unsigned channel, const short* in, unsigned inLen, short* out,
                 unsigned* outLen) override;
  void destroy() override;

 private:
  SpeexResamplerState_* mState = nullptr;
};
