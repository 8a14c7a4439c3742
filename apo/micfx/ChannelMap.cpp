/*
 * Rearranges the channels of interleaved float frames. TransChannel reorders a buffer in place by
 * a 1-based list, while ConvertChannels fills a second buffer from a pair of 0-based channels
 * chosen by strategy number. ConvertStrategyServes tells whether an input has both channels of
 * that pair.
 */
#include "ChannelMap.h"

#include <cstring>

#include "LogPrint.h"

namespace micfx {

namespace {
struct Pick {
  int a, b;
};

Pick StrategyChannels(int32_t strategy) {
  switch (strategy) {
    case 0: return {0, 1};
    case 1: return {1, 2};
    case 2: return {0, 2};
    case 101: return {0, 0};
    case 102: return {1, 1};
    case 103: return {2, 2};
    case 104: return {3, 3};
    // Any other number takes the third and fourth channels, so it needs four inputs to avoid
    // silence.
    default: return {2, 3};
  }
}
}  // namespace

bool TransChannel(const std::vector<int32_t>& list, float* samples, uint32_t count) {
  const size_t n = list.size();
  if (!samples || n == 0 || n > 4) return false;
  for (int32_t c : list)
    if (c < 1 || c > int32_t(n)) return false;
  float frame[4];
  for (uint32_t f = 0; f + n <= count; f += uint32_t(n)) {
    // Gathered aside first because the buffer is its own source: list {2,1} turns (x, y) into (y,
    // x), where direct writes would give (y, y). Samples after the last whole frame stay
    // untouched.
    for (size_t k = 0; k < n; ++k) frame[k] = samples[f + uint32_t(list[k] - 1)];
    std::memcpy(samples + f, frame, n * sizeof(float));
  }
  return true;
}

void ConvertChannels(const float* in, uint32_t inChannels, float* out, uint32_t outChannels,
                     uint32_t frames, int32_t strategy) {
  if (!in || !out) {
    LogPrint("staticLog", 4, 0, "InputFrames or OutputFrames is null");
    return;
  }
  if (inChannels == 0 || outChannels == 0) return;
  auto pick = [&](int c) { return c < int(inChannels) ? c : -1; };
  const Pick p = StrategyChannels(strategy);
  const int a = pick(p.a), b = pick(p.b);
  for (uint32_t f = 0; f < frames; ++f) {
    const float* src = in + size_t(f) * inChannels;
    float* dst = out + size_t(f) * outChannels;
    // Four outputs under strategy 0 get channels 0, 1, 2, 2; a two-channel input gives 0, 1 and
    // two zeros.
    if (strategy == 0 && outChannels == 4) {
      for (int c = 0; c < 3; ++c) dst[c] = pick(c) >= 0 ? src[c] : 0.0f;
      dst[3] = pick(2) >= 0 ? src[2] : 0.0f;
      continue;
    }
    dst[0] = a >= 0 ? src[a] : 0.0f;
    // Outputs past the second are not written here and keep what the caller left in them.
    if (outChannels >= 2) dst[1] = b >= 0 ? src[b] : 0.0f;
  }
}

bool ConvertStrategyServes(uint32_t inChannels, int32_t strategy) {
  const Pick p = StrategyChannels(strategy);
  return p.a < int(inChannels) && p.b < int(inChannels);
}

}  // namespace micfx
