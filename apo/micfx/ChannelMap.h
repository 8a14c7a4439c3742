// Channel layouts of the capture engines' near input: the configured
// reordering of the device's channels and the choice of the two channels a
// two-microphone pipeline takes from a wider input.
#pragma once
#include <cstdint>
#include <vector>

namespace micfx {

// Reorders every frame of list.size() channels in place so that channel i
// takes channel list[i] (1-based). Does nothing, and answers false, for an
// empty list, one of more than four entries or one naming a channel outside
// the frame; count is in samples and a trailing partial frame is left.
bool TransChannel(const std::vector<int32_t>& list, float* samples, uint32_t count);

// Writes frames of outChannels (2, or 4 for strategy 0) from frames of
// inChannels by the strategy number: 0 channels 0 and 1; 1 channels 1 and
// 2; 2 channels 0 and 2; 101, 102, 103 channel 0, 1 or 2 on both; 104
// channel 3 on both; any other number channels 2 and 3. A channel the input
// lacks is written as 0. Strategy 0 into four channels gives 0, 1, 2, 2.
void ConvertChannels(const float* in, uint32_t inChannels, float* out, uint32_t outChannels,
                     uint32_t frames, int32_t strategy);

// Whether every channel the strategy picks exists in an input of
// inChannels.
bool ConvertStrategyServes(uint32_t inChannels, int32_t strategy);

}  // namespace micfx
