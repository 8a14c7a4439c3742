// A two-microphone echo scene at 48 kHz for the capture pipelines: an
// espeak-ng far end played into a synthetic room (its echo reaches each
// microphone by its own path), a near talker who starts later, and sox
// noise. Samples on the -1..1 scale; fixed seeds throughout. Files are
// made under the current state root (a ScopedRoot must be active).
#pragma once

#include <cstddef>
#include <vector>

namespace qktest {

struct EchoScene {
  std::vector<float> far;        // the reference (both channels carry it)
  std::vector<float> mics[2];    // echo + near talker + noise
  std::vector<float> talker[2];  // the near talker alone, as each microphone hears it
};

// `seconds` of audio; the near talker starts after a third of it. Empty
// vectors when espeak-ng or sox cannot be run.
EchoScene echo_scene(double seconds, unsigned seed);

}  // namespace qktest
