/*
 * Resamples one 10 ms block per call by splitting it into planar channels, running a mono
 * resampler on each and putting the results back in the caller's layout. Make is the way in: it
 * builds the object and initialises the resamplers, so Convert can count on them. The two scratch
 * buffers are sized once and reused, so calls on one object must not overlap.
 */
#include "SpeexSampConvert.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace micfx {

std::shared_ptr<SpeexSampConvert> SpeexSampConvert::Make(uint32_t channels, uint32_t inRate,
                                                         uint32_t outRate) {
  // A rate below 100 would give a block of no frames: 44100 makes 441, but 99 / 100 is 0.
  if (channels == 0 || inRate < 100 || outRate < 100) return nullptr;
  std::shared_ptr<SpeexSampConvert> c(new SpeexSampConvert(channels, inRate, outRate));
  for (auto& r : c->m_resamplers)
    if (r->init(1, inRate, outRate) != 0) return nullptr;
  return c;
}

SpeexSampConvert::SpeexSampConvert(uint32_t channels, uint32_t inRate, uint32_t outRate)
    : m_channels(channels),
      m_inBlock(inRate / 100),
      m_outBlock(outRate / 100),
      m_input(size_t(channels) * (inRate / 100)),
      m_output(size_t(channels) * (outRate / 100)) {
  for (uint32_t c = 0; c < channels; ++c)
    m_resamplers.push_back(std::make_unique<SpeexResamplerAdapter>());
}

int32_t SpeexSampConvert::Convert(const float* in, int32_t inCount, float* out, int32_t outCount,
                                  int32_t flag) {
  // Counts are samples over all channels: stereo at 48000 Hz needs 2 x 480 = 960. Anything beyond
  // one block is ignored.
  const size_t inTotal = size_t(m_channels) * m_inBlock;
  const size_t outTotal = size_t(m_channels) * m_outBlock;
  if (!in || !out || inCount < 0 || outCount < 0 || size_t(inCount) < inTotal ||
      size_t(outCount) < outTotal)
    throw std::invalid_argument("Data error!");
  // The whole source is read before the destination is written: the engine
  // converts in place.
  if (flag) {
    for (uint32_t i = 0; i < m_inBlock; ++i)
      for (uint32_t c = 0; c < m_channels; ++c)
        m_input[size_t(c) * m_inBlock + i] = in[size_t(i) * m_channels + c];
  } else {
    std::memcpy(m_input.data(), in, inTotal * sizeof(float));
  }
  for (uint32_t c = 0; c < m_channels; ++c) {
    float* o = m_output.data() + size_t(c) * m_outBlock;
    // Goes in as the room available and comes back as the samples made. A failed call counts as
    // none, so that channel's whole block turns to silence.
    unsigned produced = m_outBlock;
    if (m_resamplers[c]->process(0, m_input.data() + size_t(c) * m_inBlock, m_inBlock, o,
                                 &produced) != 0)
      produced = 0;
    // What the resampler did not produce would otherwise be the previous
    // block's samples.
    std::fill(o + std::min<unsigned>(produced, m_outBlock), o + m_outBlock, 0.0f);
  }
  if (flag) {
    for (uint32_t i = 0; i < m_outBlock; ++i)
      for (uint32_t c = 0; c < m_channels; ++c)
        out[size_t(i) * m_channels + c] = m_output[size_t(c) * m_outBlock + i];
  } else {
    std::memcpy(out, m_output.data(), outTotal * sizeof(float));
  }
  return 0;
}

}  // namespace micfx
