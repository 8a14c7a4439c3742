// STFT framing of the speech engines: the analysis half (feature_*) turns a
// frame of two hops into a spectrum through the mixed-radix FFT, applies a
// gain mask and returns the windowed time frame; the synthesis half
// (synthetic_*) overlap-adds frames into hops. Both use the square-root
// Hann window over N - 1 (w[0] = w[N - 1] = 0). Log lines go to the engine
// log.
//
// The framing core works on plain arrays with the frame length as a
// parameter, so every engine's objects (whatever their sizes and extra
// members) run the same code; the objects below come in the
// two-microphone form (up to 960 points) and the four-microphone form (up
// to 1536 points, with a comfort-noise spectrum).
#pragma once

#include <cstdint>

namespace qk::eng {

// Synthesis hop of each supported rate (8000, 16000, 32000, 48000 Hz); the
// analysis frame is two hops.
struct FramingHops {
  int hop[4];
};
inline constexpr FramingHops kFramingHops2Mic{{80, 160, 320, 480}};
inline constexpr FramingHops kFramingHops4Mic{{128, 256, 512, 768}};

// Hop of rate, or 0 for an unsupported rate.
int framing_hop(const FramingHops& hops, int rate);

// w[i] = sqrt(0.5 - 0.5 cos(2 pi i / (n - 1))), i < n.
void framing_window(float* w, int n);

// frame = window * x, spectrum = rfft(frame) (bins 0 .. n/2). Returns false
// when the spectrum's sum is NaN.
bool framing_analyse(const float* window, int n, const float* x, float* frame, float* spectrum,
                     int scratch);

// Bins 0 .. n/2 - 1 (zero_nyquist 1, bin n/2 then cleared) or 0 .. n/2
// (other values) times (mask + 1e-7)^exponent; a NaN gain (a negative mask
// value with a fractional exponent) is logged and taken as 1.
void framing_apply_mask(float* spectrum, int n, const float* mask, int zero_nyquist, float exponent);

// output = window * irfft(spectrum). Returns false, logged, when the
// spectrum's sum is NaN (output untouched) or the inverse's is (output
// holds the unwindowed frame).
bool framing_synthesise(const float* window, int n, const float* spectrum, float* output, int scratch);

// out[i] = y[i] + overlap[i], overlap[i] = y[hop + i] for i < hop.
void framing_overlap_add(float* overlap, float* out, int hop, const float* y);

}  // namespace qk::eng

// Analysis object, two-microphone form (caller-allocated plain data).
struct QorvakFeature {
  float frame[960];     // the windowed input frame
  float output[960];    // the windowed time frame of the last pop
  float window[960];
  int32_t sample_rate;
  int32_t N;            // frame and FFT length, two hops
  float spectrum[481 * 2];
};

// Synthesis object, two-microphone form.
struct SyntheticState {
  float overlap[480];  // second half of the previous frame
  float out[480];      // the hop of the last write
  int32_t hop;
  int32_t sample_rate;
};

// Analysis object, four-microphone form: the frame of the 512-point grid
// and a comfort-noise spectrum at the level of the frame's quietest bins.
struct QorvakFeature4 {
  float frame[1536];
  float output[1536];
  float window[1536];
  int32_t sample_rate;
  int32_t N;
  float level;  // comfort-noise level, -80 after a reset (a start value, not dB)
  float spectrum[769 * 2];
  float comfort_noise[769 * 2];  // bins 1 .. N/2 - 1; bins 0 and N/2 stay zero
};

// Synthesis object, four-microphone form.
struct SyntheticState4 {
  float overlap[768];
  float out[768];
  int32_t hop;
  int32_t sample_rate;
};

namespace qk::eng {

// The engines' feature_* and synthetic_* functions (the
// engine exports them under these names without the namespace).
void feature_set_sample_rate(QorvakFeature* f, int rate);
void feature_reset(QorvakFeature* f, int rate);
int feature_push_one_frame(QorvakFeature* f, const float* x);
void feature_apply_mask(QorvakFeature* f, const float* mask, int zero_nyquist, float exponent);
int feature_pop_one_frame(QorvakFeature* f);
void feature_apply_win(QorvakFeature* f, float* x);
void synthetic_set_sample_rate(SyntheticState* s, int rate);
void synthetic_reset(SyntheticState* s, int rate);
void synthetic_write(SyntheticState* s, const float* y);

// The four-microphone forms: the same operations on the larger sizes;
// feature_push_one_frame also updates the comfort-noise level and draws
// the comfort-noise phases (whole degrees, rand()).
void feature_set_sample_rate(QorvakFeature4* f, int rate);
void feature_reset(QorvakFeature4* f, int rate);
int feature_push_one_frame(QorvakFeature4* f, const float* x);
void feature_apply_mask(QorvakFeature4* f, const float* mask, int zero_nyquist, float exponent);
int feature_pop_one_frame(QorvakFeature4* f);
void feature_apply_win(QorvakFeature4* f, float* x);
void synthetic_set_sample_rate(SyntheticState4* s, int rate);
void synthetic_reset(SyntheticState4* s, int rate);
void synthetic_write(SyntheticState4* s, const float* y);

}  // namespace qk::eng
