// The near input's channel reordering and the two-channel conversion both
// capture engines use.
#include <gtest/gtest.h>

#include <vector>

#include "ChannelMap.h"

namespace micfx {
namespace {

// Frame f, channel c holds 10 * f + c + 1 (so 0 is never a real sample).
std::vector<float> frames(uint32_t channels, uint32_t n) {
  std::vector<float> v(size_t(channels) * n);
  for (uint32_t f = 0; f < n; ++f)
    for (uint32_t c = 0; c < channels; ++c) v[f * channels + c] = float(10 * f + c + 1);
  return v;
}

TEST(ChannelMap, ConvertChannelsByStrategy) {
  struct Case {
    int32_t strategy;
    uint32_t in;
    int a, b;  // source channels; -1 written as zero
  };
  // Strategies 0 to 2 pick a pair, 101 to 104 put one channel on both sides, and 3 and 7 both take
  // the third and fourth. A source the input lacks becomes zero: strategy 3 on three channels
  // gives the third channel and silence.
  const Case cases[] = {
      {0, 4, 0, 1},    {1, 4, 1, 2},     {2, 4, 0, 2},     {101, 4, 0, 0},   {102, 4, 1, 1},
      {103, 4, 2, 2},  {104, 4, 3, 3},   {3, 4, 2, 3},     {7, 4, 2, 3},     {3, 3, 2, -1},
      {104, 3, -1, -1}, {1, 2, 1, -1},   {0, 6, 0, 1},     {3, 6, 2, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "strategy " << c.strategy << ", " << c.in << " channels");
    const std::vector<float> in = frames(c.in, 3);
    // Filled with -7, so a zero that was written can be told from a sample left untouched.
    std::vector<float> out(6, -7.0f);
    ConvertChannels(in.data(), c.in, out.data(), 2, 3, c.strategy);
    for (uint32_t f = 0; f < 3; ++f) {
      EXPECT_EQ(out[2 * f], c.a < 0 ? 0.0f : in[f * c.in + c.a]);
      EXPECT_EQ(out[2 * f + 1], c.b < 0 ? 0.0f : in[f * c.in + c.b]);
    }
    // The strategy counts as served only when both sources exist, although the conversion itself
    // still runs and fills in zeros.
    EXPECT_EQ(ConvertStrategyServes(c.in, c.strategy), c.a >= 0 && c.b >= 0);
  }
}

TEST(ChannelMap, StrategyZeroIntoFourChannelsRepeatsTheThird) {
  const std::vector<float> in = frames(3, 2);
  std::vector<float> out(8, -7.0f);
  ConvertChannels(in.data(), 3, out.data(), 4, 2, 0);
  EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 3, 11, 12, 13, 13}));
}

TEST(ChannelMap, TransChannelReordersWholeFrames) {
  // Entries count from 1 and name the source of each output place: {3, 1, 2} turns 1, 2, 3 into 3,
  // 1, 2. The work is in place, so a frame's old values must survive until they are read: {4, 4,
  // 1, 2} needs channels 1 and 2 after their places were overwritten.
  struct Case {
    std::vector<int32_t> list;
    uint32_t count;  // samples handed over
    bool applied;
    std::vector<float> expect;
  };
  const Case cases[] = {
      {{2, 1}, 4, true, {2, 1, 12, 11}},
      {{3, 1, 2}, 7, true, {3, 1, 2, 13, 11, 12, 21}},  // the partial frame stays
      {{4, 4, 1, 2}, 4, true, {4, 4, 1, 2}},
      {{1}, 2, true, {1, 11}},
      {{}, 2, false, {1, 2}},
      {{1, 3}, 4, false, {1, 2, 11, 12}},  // names a channel the frame lacks
      {{0, 1}, 4, false, {1, 2, 11, 12}},
      {{1, 2, 3, 4, 5}, 5, false, {1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.list.size() << " entries, " << c.count << " samples");
    // An empty list or one over four entries gives no usable width, so the expected result's size
    // makes the input a single frame.
    const uint32_t ch = c.list.empty() || c.list.size() > 4 ? uint32_t(c.expect.size()) : uint32_t(c.list.size());
    // Rounds up to whole frames before cutting back: 7 samples of 3 channels make 3 frames, and
    // the resize leaves the lone 21 at the end.
    std::vector<float> s = frames(ch, (c.count + ch - 1) / ch);
    s.resize(c.count);
    EXPECT_EQ(TransChannel(c.list, s.data(), c.count), c.applied);
    EXPECT_EQ(s, c.expect);
  }
}

}  // namespace
}  // namespace micfx
