/*
 * Implements windowed STFT analysis and overlap-add synthesis once for two record sizes.
 * Plain-array functions do the arithmetic; templates add the null, rate and NaN checks, and the
 * overloads at the end pick the template by record type. A frame goes through push, optional mask
 * and pop, and the popped output is then given to the synthesis write, which yields one hop. Reset
 * must come first, because it sets the length and window that the other calls depend on.
 */
#include "stft_framing.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "engine_log.h"
#include "mixed_radix.h"

namespace qk::eng {

namespace {

// Runs parallel to FramingHops::hop, so the order matters: 16000 is index 1, which gives hop 160
// or 256.
constexpr int kRates[4] = {8000, 16000, 32000, 48000};

// Sum of the real and imaginary parts of bins 0 .. n/2: NaN when any part
// is NaN (or infinities of both signs meet).
float spectrum_sum(const float* spectrum, int n) {
  float sum = 0.0f;
  // n + 2 floats make n/2 + 1 complex bins, 322 floats for n = 320.
  for (int i = 0; i < n + 2; ++i) sum += spectrum[i];
  return sum;
}

// srand is process-wide, so this restarts rand() for all its users; two calls within the same
// second start the same sequence.
void reseed() { std::srand(static_cast<unsigned>(std::time(nullptr))); }

}  // namespace

int framing_hop(const FramingHops& hops, int rate) {
  for (int i = 0; i < 4; ++i) {
    if (rate == kRates[i]) return hops.hop[i];
  }
  return 0;
}

void framing_window(float* w, int n) {
  const float denom = static_cast<float>(n - 1);
  for (int i = 0; i < n; ++i) {
    const float c = std::cos(2.0f * 3.1415927f * static_cast<float>(i) / denom);
    // 1 - cos rounds slightly below zero at the ends.
    const float v = 0.5f - 0.5f * c;
    // The square root of a negative value would be NaN and would spoil every frame multiplied by
    // this window.
    w[i] = v > 0.0f ? std::sqrt(v) : 0.0f;
  }
}

bool framing_analyse(const float* window, int n, const float* x, float* frame, float* spectrum,
                     int scratch) {
  for (int i = 0; i < n; ++i) frame[i] = window[i] * x[i];
  mixed_radix_rfft(frame, n, spectrum, scratch);
  return !std::isnan(spectrum_sum(spectrum, n));
}

void framing_apply_mask(float* spectrum, int n, const float* mask, int zero_nyquist, float exponent) {
  // With n = 320 the mask must hold 160 gains when zero_nyquist is 1, otherwise 161.
  const int last = zero_nyquist == 1 ? n / 2 - 1 : n / 2;
  for (int c = 0; c <= last; ++c) {
    // The small offset keeps a zero mask away from pow(0, negative), which is infinite; with
    // exponent 0.5 a zero mask gives a gain of about 0.0003.
    float g = std::pow(mask[c] + 1e-7f, exponent);
    if (std::isnan(g)) {
      front_log_print("mask is negative number: %f", static_cast<double>(mask[c]));
      g = 1.0f;
    }
    spectrum[2 * c] *= g;
    spectrum[2 * c + 1] *= g;
  }
  if (zero_nyquist == 1) {
    spectrum[n] = 0.0f;
    spectrum[n + 1] = 0.0f;
  }
}

bool framing_synthesise(const float* window, int n, const float* spectrum, float* output, int scratch) {
  // Checked before the transform because one NaN bin would spread over the whole time frame.
  if (std::isnan(spectrum_sum(spectrum, n))) {
    front_log_print("warning:FEATURE(ifft 1) find nan");
    return false;
  }
  mixed_radix_irfft(spectrum, n, output, scratch);
  float sum = 0.0f;
  for (int i = 0; i < n; ++i) sum += output[i];
  if (std::isnan(sum)) {
    front_log_print("warning:FEATURE(ifft 2) find nan");
    return false;
  }
  // The window is applied a second time here. Its square is the Hann curve, whose values one hop
  // apart add up to about 1, so the two windows together leave the overlap-added level nearly
  // unchanged.
  for (int i = 0; i < n; ++i) output[i] *= window[i];
  return true;
}

void framing_overlap_add(float* overlap, float* out, int hop, const float* y) {
  // y holds two hops. For hop 160, y[0..159] completes the output and y[160..319] waits for the
  // next call; overlap[i] must be read before it is replaced.
  for (int i = 0; i < hop; ++i) {
    out[i] = y[i] + overlap[i];
    overlap[i] = y[hop + i];
  }
}

// ---- the engines' objects ---------------------------------------------------

namespace {

// Ties each record type to its hop table and FFT scratch argument at compile time, so one template
// body serves both.
template <class F>
struct FeatureTraits;
template <>
struct FeatureTraits<QorvakFeature> {
  static constexpr const FramingHops& hops = kFramingHops2Mic;
  static constexpr int scratch = 960;
};
template <>
struct FeatureTraits<QorvakFeature4> {
  static constexpr const FramingHops& hops = kFramingHops4Mic;
  static constexpr int scratch = 1536;
};

template <class S>
struct SyntheticTraits;
template <>
struct SyntheticTraits<SyntheticState> {
  static constexpr const FramingHops& hops = kFramingHops2Mic;
};
template <>
struct SyntheticTraits<SyntheticState4> {
  static constexpr const FramingHops& hops = kFramingHops4Mic;
};

// An object whose length no supported rate ever set (never reset, or reset
// only with unsupported rates) must not be run: its arrays would be read
// past their length.
template <class F>
bool feature_ready(const F* f) {
  // The two-microphone form accepts N of 160, 320, 640 or 960, the four-microphone form 256, 512,
  // 1024 or 1536.
  for (const int hop : FeatureTraits<F>::hops.hop) {
    if (f->N == 2 * hop) return true;
  }
  front_log_print("error: feature has no sample rate");
  return false;
}

// cos and sin of whole degrees, rounded to six decimals.
struct DegreeTables {
  float cos_deg[360];
  float sin_deg[360];
  DegreeTables() {
    for (int d = 0; d < 360; ++d) {
      const double r = d * 3.14159265358979323846 / 180.0;
      // Rounding makes the axis values exact: the cosine of 90 degrees, about 6e-17 in double,
      // becomes 0.
      cos_deg[d] = static_cast<float>(std::round(std::cos(r) * 1e6) / 1e6);
      sin_deg[d] = static_cast<float>(std::round(std::sin(r) * 1e6) / 1e6);
    }
  }
};
const DegreeTables& degree_tables() {
  static const DegreeTables t;
  return t;
}
// Forces the table to be built during static initialisation, so a later push does not pay for it;
// the function-local static still covers an earlier caller.
[[maybe_unused]] const DegreeTables& g_degree_tables_built = degree_tables();

// Empty overloads let the shared templates call the comfort-noise steps for the record that has
// none.
void clear_comfort(QorvakFeature*) {}
void clear_comfort(QorvakFeature4* f) {
  std::memset(f->comfort_noise, 0, sizeof f->comfort_noise);
  f->level = -80.0f;
}

void update_comfort(QorvakFeature*) {}
// Level from the four quietest bins, then random whole-degree phases.
void update_comfort(QorvakFeature4* f) {
  const int half = f->N / 2;
  // Room for the longest frame: 1536 / 2 + 1 bins.
  float mag[769];
  for (int k = 0; k <= half; ++k) {
    const float re = f->spectrum[2 * k], im = f->spectrum[2 * k + 1];
    mag[k] = std::sqrt(re * re + im * im);
  }
  // Only the four smallest values end up sorted at the front; the rest lose their bin order, so
  // mag cannot be indexed by bin after this.
  std::partial_sort(mag, mag + 4, mag + half + 1);
  const float q = (mag[0] + mag[1] + mag[2] + mag[3]) * 0.25f / 1000.0f;
  // The lower limit grows with the frame length: for N = 512 it is 0.0256.
  const float floor = 1e-4f * static_cast<float>(half);
  f->level = 0.5f * std::max(q, floor) + 0.5f * f->level;
  const DegreeTables& t = degree_tables();
  for (int k = 1; k < half; ++k) {
    const int deg = std::rand() % 360;
    f->comfort_noise[2 * k] = f->level * t.cos_deg[deg];
    f->comfort_noise[2 * k + 1] = f->level * t.sin_deg[deg];
  }
}

template <class F>
void set_rate(F* f, int rate) {
  if (f == nullptr) return;
  const int hop = framing_hop(FeatureTraits<F>::hops, rate);
  // An unsupported rate changes nothing, so a record that was set up earlier keeps running at its
  // old rate.
  if (hop == 0) {
    front_log_print("error: feature set sample_rate : %d", rate);
    return;
  }
  f->sample_rate = rate;
  f->N = 2 * hop;
  // The window depends on N and must be rebuilt with it. Spectrum, frame and output are left alone
  // here; reset clears them.
  framing_window(f->window, f->N);
}

template <class F>
void reset(F* f, int rate) {
  if (f == nullptr) return;
  std::memset(f->spectrum, 0, sizeof f->spectrum);
  std::memset(f->frame, 0, sizeof f->frame);
  std::memset(f->output, 0, sizeof f->output);
  clear_comfort(f);
  set_rate(f, rate);
  reseed();
}

template <class F>
int push(F* f, const float* x) {
  if (f == nullptr) return 1;
  if (!feature_ready(f)) return 0;
  if (x == nullptr) {
    front_log_print("error: feature push without a frame");
    return 0;
  }
  if (framing_analyse(f->window, f->N, x, f->frame, f->spectrum, FeatureTraits<F>::scratch)) {
    update_comfort(f);
    return 1;
  }
  // Recovery from a NaN frame: the cleared spectrum makes a following pop silent, and the window
  // is rebuilt from N in case the NaN was in it. Rate and length are kept, so the next push can go
  // on.
  std::memset(f->spectrum, 0, sizeof f->spectrum);
  clear_comfort(f);
  framing_window(f->window, f->N);
  reseed();
  front_log_print("Error:FEATURE find nan, the params of QorvakFeature will be reset.");
  return 0;
}

template <class F>
void apply_mask(F* f, const float* mask, int zero_nyquist, float exponent) {
  if (f == nullptr || mask == nullptr || !feature_ready(f)) return;
  framing_apply_mask(f->spectrum, f->N, mask, zero_nyquist, exponent);
}

template <class F>
int pop(F* f) {
  if (f == nullptr || !feature_ready(f)) return 0;
  // On 0 the output may be stale or unwindowed, so it must not be passed on to synthesis.
  return framing_synthesise(f->window, f->N, f->spectrum, f->output, FeatureTraits<F>::scratch) ? 1 : 0;
}

template <class F>
void apply_win(F* f, float* x) {
  if (f == nullptr || x == nullptr || !feature_ready(f)) return;
  for (int i = 0; i < f->N; ++i) x[i] *= f->window[i];
}

template <class S>
void synth_set_rate(S* s, int rate) {
  if (s == nullptr) return;
  const FramingHops& hops = SyntheticTraits<S>::hops;
  int hop = framing_hop(hops, rate);
  if (hop == 0) {
    front_log_print("error: synthetic set sample_rate : %d", rate);
    // Unlike the analysis side, synthesis falls back to 16000 Hz, with hop 160 or 256, so the two
    // halves can differ after an unsupported rate.
    rate = 16000;
    hop = framing_hop(hops, rate);
  }
  s->sample_rate = rate;
  s->hop = hop;
}

template <class S>
void synth_reset(S* s, int rate) {
  if (s == nullptr) return;
  synth_set_rate(s, rate);
  // Clears the saved tail so that the first hop of a new stream does not mix in the old one.
  std::memset(s->overlap, 0, sizeof s->overlap);
  std::memset(s->out, 0, sizeof s->out);
}

template <class S>
void synth_write(S* s, const float* y) {
  if (s == nullptr || y == nullptr) return;
  // A hop no reset ever set is not run: the arrays hold one hop.
  constexpr int kMaxHop = int(sizeof(s->overlap) / sizeof(float));
  // This checks the range, not the hop table, which is enough to stay inside overlap and out; y
  // must still hold two hops.
  if (s->hop <= 0 || s->hop > kMaxHop) {
    front_log_print("error: synthetic has no sample rate");
    return;
  }
  framing_overlap_add(s->overlap, s->out, s->hop, y);
}

}  // namespace

void feature_set_sample_rate(QorvakFeature* f, int rate) { set_rate(f, rate); }
void feature_reset(QorvakFeature* f, int rate) { reset(f, rate); }
int feature_push_one_frame(QorvakFeature* f, const float* x) { return push(f, x); }
void feature_apply_mask(QorvakFeature* f, const float* mask, int zero_nyquist, float exponent) {
  apply_mask(f, mask, zero_nyquist, exponent);
}
int feature_pop_one_frame(QorvakFeature* f) { return pop(f); }
void feature_apply_win(QorvakFeature* f, float* x) { apply_win(f, x); }
void synthetic_set_sample_rate(SyntheticState* s, int rate) { synth_set_rate(s, rate); }
void synthetic_reset(SyntheticState* s, int rate) { synth_reset(s, rate); }
void synthetic_write(SyntheticState* s, const float* y) { synth_write(s, y); }

// The same calls on the larger record: at 16000 Hz a frame is 512 samples here and 320 in the form
// above.
void feature_set_sample_rate(QorvakFeature4* f, int rate) { set_rate(f, rate); }
void feature_reset(QorvakFeature4* f, int rate) { reset(f, rate); }
int feature_push_one_frame(QorvakFeature4* f, const float* x) { return push(f, x); }
void feature_apply_mask(QorvakFeature4* f, const float* mask, int zero_nyquist, float exponent) {
  apply_mask(f, mask, zero_nyquist, exponent);
}
int feature_pop_one_frame(QorvakFeature4* f) { return pop(f); }
void feature_apply_win(QorvakFeature4* f, float* x) { apply_win(f, x); }
void synthetic_set_sample_rate(SyntheticState4* s, int rate) { synth_set_rate(s, rate); }
void synthetic_reset(SyntheticState4* s, int rate) { synth_reset(s, rate); }
void synthetic_write(SyntheticState4* s, const float* y) { synth_write(s, y); }

}  // namespace qk::eng
