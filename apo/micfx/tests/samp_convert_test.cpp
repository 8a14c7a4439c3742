// The rate converter of the second microphone's blocks: block sizes and
// the "Data error!" refusal, the equal-rate copy, a longer source, and
// samples equal to direct speexdsp calls at quality 9 on the same blocks,
// zeros where the resampler produced none.
#include <gtest/gtest.h>
#include <speex/speex_resampler.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "SpeexSampConvert.h"

namespace micfx {
namespace {

std::vector<float> tone(size_t n, float step, float offset = 0.0f) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = 0.5f * std::sin(step * float(i) + offset);
  return v;
}

// speexdsp on its own: one quality-9 resampler per channel, fed block by
// block, the unproduced tail of each block zeros.
struct DirectSpeex {
  std::vector<SpeexResamplerState*> states;
  uint32_t nIn, nOut;
  DirectSpeex(uint32_t channels, uint32_t inRate, uint32_t outRate)
      : nIn(inRate / 100), nOut(outRate / 100) {
    for (uint32_t c = 0; c < channels; ++c) {
      int err = 0;
      states.push_back(speex_resampler_init(1, inRate, outRate, 9, &err));
    }
  }
  ~DirectSpeex() {
    for (auto* s : states) speex_resampler_destroy(s);
  }
  // Planar block in, planar block out.
  std::vector<float> block(const float* planar) {
    std::vector<float> out(states.size() * nOut, 0.0f);
    for (size_t c = 0; c < states.size(); ++c) {
      spx_uint32_t in = nIn, produced = nOut;
      if (nIn == nOut) {
        std::copy_n(planar + c * nIn, nIn, out.begin() + long(c * nOut));
        continue;
      }
      speex_resampler_process_float(states[c], 0, planar + c * nIn, &in, out.data() + c * nOut, &produced);
    }
    return out;
  }
};

TEST(SampConvert, RefusesBlocksThatDoNotFitAndTouchesNothing) {
  struct Case {
    const char* name;
    int32_t in, out;
    bool ok;
  };
  const Case cases[] = {
      {"one block each side", 882, 960, true},
      {"a source one short", 881, 960, false},
      {"a destination one short", 882, 959, false},
      {"negative counts", -1, 960, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conv = SpeexSampConvert::Make(2, 44100, 48000);
    ASSERT_TRUE(conv);
    std::vector<float> in(1000, 0.25f), out(1000, 7.0f);
    if (c.ok) {
      EXPECT_EQ(conv->Convert(in.data(), c.in, out.data(), c.out, 1), 0);
      continue;
    }
    try {
      conv->Convert(in.data(), c.in, out.data(), c.out, 1);
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Data error!");
    }
    EXPECT_EQ(out, std::vector<float>(1000, 7.0f));
  }
}

TEST(SampConvert, EqualRatesCopyAndALongerSourceGivesOneBlock) {
  auto conv = SpeexSampConvert::Make(2, 48000, 48000);
  ASSERT_TRUE(conv);
  const std::vector<float> in = tone(1000, 0.01f);
  std::vector<float> out(1000, 7.0f);
  conv->Convert(in.data(), 1000, out.data(), 1000, 1);
  for (size_t i = 0; i < 960; ++i) ASSERT_EQ(out[i], in[i]) << i;
  for (size_t i = 960; i < 1000; ++i) ASSERT_EQ(out[i], 7.0f) << "past the block: untouched";
  // In place, as the engine calls it.
  std::vector<float> buf = in;
  conv->Convert(buf.data(), 1000, buf.data(), 1000, 1);
  for (size_t i = 0; i < 1000; ++i) ASSERT_EQ(buf[i], in[i]);
}

TEST(SampConvert, EqualsDirectSpeexdspBlockByBlock) {
  struct Case {
    const char* name;
    uint32_t channels, inRate, outRate;
    bool interleaved;
    bool shortBlocks;  // the resampler produces less than a block
  };
  const Case cases[] = {
      {"16 kHz mono to 48 kHz", 1, 16000, 48000, false, false},
      {"44.1 kHz stereo to 48 kHz interleaved", 2, 44100, 48000, true, false},
      {"48 kHz stereo to 16 kHz planar", 2, 48000, 16000, false, false},
      // 110 samples give at most 479 of 480: the tail must be zeros, not the
      // previous block's samples.
      {"11025 Hz mono to 48 kHz", 1, 11025, 48000, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conv = SpeexSampConvert::Make(c.channels, c.inRate, c.outRate);
    ASSERT_TRUE(conv);
    DirectSpeex direct(c.channels, c.inRate, c.outRate);
    const uint32_t nIn = c.inRate / 100, nOut = c.outRate / 100, ch = c.channels;
    int shortSeen = 0;
    for (int b = 0; b < 8; ++b) {
      std::vector<float> planar(ch * nIn);
      for (uint32_t k = 0; k < ch; ++k) {
        const auto t = tone(nIn, 0.05f * float(k + 1), float(b * nIn) * 0.05f * float(k + 1));
        std::copy(t.begin(), t.end(), planar.begin() + long(k * nIn));
      }
      std::vector<float> src(ch * nIn);
      for (uint32_t i = 0; i < nIn; ++i)
        for (uint32_t k = 0; k < ch; ++k)
          src[c.interleaved ? i * ch + k : k * nIn + i] = planar[k * nIn + i];
      std::vector<float> out(ch * nOut, 99.0f);
      conv->Convert(src.data(), int32_t(src.size()), out.data(), int32_t(out.size()), c.interleaved);
      const std::vector<float> want = direct.block(planar.data());
      if (want[nOut - 1] == 0.0f) ++shortSeen;
      for (uint32_t i = 0; i < nOut; ++i)
        for (uint32_t k = 0; k < ch; ++k)
          ASSERT_EQ(out[c.interleaved ? i * ch + k : k * nOut + i], want[k * nOut + i])
              << "block " << b << " sample " << i << " channel " << k;
    }
    EXPECT_EQ(shortSeen > 0, c.shortBlocks);
  }
}

}  // namespace
}  // namespace micfx
