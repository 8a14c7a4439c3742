/*
 * Overwrites one channel pair with the other, frame by frame and in place; a buffer under four
 * channels stays untouched.
 */
#include "WfcChannelCopy.h"

namespace micfx {

void WfcChannelCopy(float* samples, int frames, int channels, bool active) {
  if (!samples || frames <= 0 || channels < 4) return;
  for (int f = 0; f < frames; ++f) {
    float* fr = samples + static_cast<long>(f) * channels;
    if (active) {
      fr[2] = fr[0];
      fr[3] = fr[1];
    } else {
      fr[0] = fr[2];
      fr[1] = fr[3];
    }
  }
}

}  // namespace micfx
