// Rate conversion of 10 ms blocks of multi-channel float audio, one
// speexdsp resampler per channel; the state carries over between calls, so
// consecutive blocks form one stream.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "EngineServices.h"
#include "SpeexResamplerAdapter.h"

namespace micfx {

class SpeexSampConvert final : public samp_convert {
 public:
  // A block is rate / 100 frames (whole division). Null from Make when a
  // resampler cannot be set up for these rates or there is no channel.
  static std::shared_ptr<SpeexSampConvert> Make(uint32_t channels, uint32_t inRate,
                                                uint32_t outRate);

  // Converts exactly one block from in to out (planar, or interleaved when
  // flag is non-zero); in and out may be the same buffer. Throws
  // std::invalid_argument("Data error!") when either side holds less than
  // one block, touching nothing. Samples a resampler did not produce are
  // zeros. Returns 0.
  int32_t Convert(const float* in, int32_t inCount, float* out, int32_t outCount,
                  int32_t flag) override;

  uint32_t InBlock() const { return m_inBlock; }
  uint32_t OutBlock() const { return m_outBlock; }

 private:
  SpeexSampConvert(uint32_t channels, uint32_t inRate, uint32_t outRate);

  uint32_t m_channels;
  uint32_t m_inBlock;
  uint32_t m_outBlock;
  std::vector<std::unique_ptr<SpeexResamplerAdapter>> m_resamplers;
  std::vector<float> m_input;   // planar, channels x m_inBlock
  std::vector<float> m_output;  // planar, channels x m_outBlock
};

}  // namespace micfx
