// Test scenes for the speech engines: spoken fixtures made with espeak-ng
// and sox inside the test's own state root, two microphones 5 cm apart in a
// synthetic room, a stereo far end. Fixed seeds throughout; recordings of
// 10 s or less.
#pragma once

#include <string>
#include <vector>

namespace qktest {

// Runs a program with an argument vector (never through a shell); true
// when it exits with 0. Output goes to /dev/null.
bool run_program(const std::vector<std::string>& argv);

// True when espeak-ng and sox can be run.
bool speech_tools_available();

// One sentence by espeak-ng voice `voice`, converted by sox to `rate` Hz,
// as floats on the 16-bit scale. The files are written under the current
// state root (a ScopedRoot must be active). Empty on failure.
std::vector<float> spoken(const std::string& voice, const std::string& text, int rate);

// 16-bit mono PCM WAV file; empty when it cannot be read.
std::vector<float> read_wav_mono(const std::string& path, int* rate = nullptr);

// x repeated (with 0.2 s pauses between copies) or cut to `samples`.
std::vector<float> fill_to(const std::vector<float>& x, size_t samples, int rate);

// x scaled to the given rms over its whole length (unchanged when silent).
std::vector<float> at_rms(std::vector<float> x, double target);

// Two microphones 5 cm apart (at most 7 samples of travel time at 48 kHz)
// in a room with a short reverberant tail. images[t][m] is talker t as
// heard by microphone m; mics[m] is their sum.
struct TwoMicScene {
  std::vector<float> images[2][2];
  std::vector<float> mics[2];
};

// Talker t reaches microphone m after delay[t][m] samples with gain
// gain[t][m]; each path has its own reverberant tail of `tail` samples.
TwoMicScene two_mic_room(const std::vector<float> talkers[2], const int delay[2][2], const float gain[2][2],
                         int tail, unsigned seed);

// Any number of talkers and microphones in the same kind of room:
// talker t reaches microphone m after delay[t][m] samples with gain
// gain[t][m], each path with its own tail. images[t][m] and mics[m] as
// above.
struct ArrayScene {
  std::vector<std::vector<std::vector<float>>> images;
  std::vector<std::vector<float>> mics;
};
ArrayScene array_room(const std::vector<std::vector<float>>& talkers, const std::vector<std::vector<int>>& delay,
                      const std::vector<std::vector<float>>& gain, int tail, unsigned seed);

// Pink noise made by sox (its repeatable random numbers), `samples` long
// at `rate` Hz with the given RMS, written under the current state root.
// Empty on failure.
std::vector<float> sox_noise(size_t samples, int rate, float rms);

// Four microphones on a 6 cm square: one talker from a fixed direction and
// diffuse noise, made of eight sox noise sources from eight directions
// (pieces of one noise recording, so mutually independent). target[m] and
// noise[m] are what microphone m hears of each; mics[m] their sum.
// Delays scale with `rate`. Empty vectors when sox fails.
struct FourMicScene {
  std::vector<float> target[4];
  std::vector<float> noise[4];
  std::vector<float> mics[4];
};
FourMicScene four_mic_scene(const std::vector<float>& talker, int rate, float noise_rms, unsigned seed);

// A stereo far end from one mono source: the right channel is the left
// delayed by `delay` samples and scaled by `gain`, as two loudspeakers
// panned apart.
struct StereoFarEnd {
  std::vector<float> left, right;
};
StereoFarEnd stereo_far_end(const std::vector<float>& mono, int delay, float gain);

}  // namespace qktest
