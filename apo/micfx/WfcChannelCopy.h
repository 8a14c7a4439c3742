#pragma once

namespace micfx {

// Four-microphone layout where the camera module owns channels 2 and 3: while
// the camera's microphone selection is active the front pair is mirrored onto
// the rear pair, otherwise the rear pair replaces the front pair. In place on
// interleaved floats; `channels` is the frame stride.
void WfcChannelCopy(float* samples, int frames, int channels, bool active);

}  // namespace micfx
