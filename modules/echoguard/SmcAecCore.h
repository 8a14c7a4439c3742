// Core of the SMC echo canceller: a frequency-domain canceller on 960-point
// frames with 50 % overlap at 48 kHz. Below 8 kHz each microphone runs a
// two-stage adaptive filter (a partitioned frequency-domain Kalman filter,
// then per bin a recursive-least-squares Wiener filter that replaces the
// Kalman output wherever it leaves less residual), followed by a
// coherence-based suppressor. Each reference passes through a 16-bit delay
// line whose delay is set once from a frame-level delay estimate.
//
// All state lives in one arena allocated at set-up; a frame allocates
// nothing. Messages go to the standard output, as the canceller's own
// diagnostics always have.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

namespace qk::pfft {
struct Plan;
}

namespace qk::smc {

// Size of the canceller's arena: two microphones and two references use
// about a third of it; the delay estimator's histories are the largest part.
inline constexpr size_t kArenaBytes = 5'120'000;
inline constexpr size_t kArenaAlign = 64;
inline constexpr uint32_t kArenaHeapOverflow = 0x8800;

inline constexpr int kDelayLineCapacity = 8000;   // samples of one reference delay line
inline constexpr int kSecondRefDelay = 96;        // extra delay of references 1.. before an estimate
inline constexpr int kSecondRefExtraDelay = 16;   // ... and after it
inline constexpr int kPartitions = 8;             // Kalman partitions (frames of history)
inline constexpr int kFilterABins = 64;           // bins 0..63
inline constexpr int kFilterBBins = 96;           // bins 64..159
inline constexpr int kCancelBins = kFilterABins + kFilterBBins;  // below 8 kHz
inline constexpr int kCoherenceBins = 80;
inline constexpr int kLanes = 4;                  // bins processed together
inline constexpr int kEstimatorWindow = 200;      // frames per delay estimate
inline constexpr int kEstimatorMinDelay = 8;      // smaller estimates are not applied
inline constexpr int kDelayFrameLimit = 1000;     // delay estimation only in the first frames
inline constexpr int kVolumeForSelection = 30;    // second stage used from this volume
inline constexpr int kVolumeForEstimation = 31;   // delay estimation from this volume
inline constexpr int kNoEstimate = -1;
// A window whose best lag the microphone does not follow: a near talker
// over the echo (double talk, near-end dominance) made the peak.
inline constexpr int kWeakEstimate = -2;
// Coherence of the microphone with the reference at the best lag below
// which that lag is not taken. Uncorrelated frames give about 0.15 over the
// pairs of one window, an echo close to 1 (about 0.5 when its delay falls
// between two frame lags).
inline constexpr float kMinLagCoherence = 0.35f;

struct Cpx {
  float re, im;
};

// Four bins side by side, so the filter loops run four lanes at a time.
struct C4 {
  float re[kLanes];
  float im[kLanes];
};
struct F4 {
  float v[kLanes];
};

// Bump allocator over one block: allocations grow from the start; nothing
// is freed inside it. After the first overflow every allocation fails.
struct SmcArena {
  uint8_t* heap = nullptr;       // next free byte
  uint8_t* heap_base = nullptr;  // aligned start of the block
  uint8_t* stack_end = nullptr;  // end of the block (the stack side is unused)
  uint8_t* stack_top = nullptr;
  uint32_t error = 0;

  // block of bytes; its start is aligned up to kArenaAlign.
  void init(void* block, size_t bytes);
  // Zero-filled memory, or null (with the overflow message) when the
  // request does not fit.
  void* alloc(size_t size, size_t align);
  template <typename T>
  T* alloc_array(size_t count, size_t align = kArenaAlign) {
    return static_cast<T*>(alloc(sizeof(T) * count, align));
  }
  // count default-constructed objects (for the records that hold state).
  template <typename T>
  T* make(size_t count = 1) {
    T* p = alloc_array<T>(count);
    if (p)
      for (size_t i = 0; i < count; ++i) new (p + i) T{};
    return p;
  }
  size_t heap_used() const { return size_t(heap - heap_base); }
  size_t stack_used() const { return size_t(stack_end - stack_top); }
  size_t free_bytes() const { return size_t(stack_top - heap); }
};

// Fixed-capacity delay of int16 samples.
struct SmcDelayLine {
  int16_t delay = 0;
  int16_t capacity = 0;
  int16_t pos = 0;
  int16_t* buf = nullptr;

  bool init(SmcArena* arena, int cap, int initial_delay);
  void set_delay(int d);
  int16_t process(int16_t in);
};

// Float sample to 16-bit scale, saturated (a full-scale 1.0 stays the
// largest positive value instead of wrapping to the most negative).
int16_t to_int16_saturated(float x);

struct SmcSubbandFilter {
  int first_bin = 0;
  int bins = 0;    // K, a multiple of kLanes
  int groups = 0;  // K / kLanes
  int mics = 0;
  int refs = 0;
  int taps = 0;  // partitions x references
  int stride = 0;  // bins per spectrum
  int counter = 0;
  int far_active = 1;
  int select = 0;

  C4* X = nullptr;    // [group][partition][ref]
  C4* W = nullptr;    // [group][mic][tap]
  F4* P = nullptr;    // [group][mic][tap]
  F4* PHI = nullptr;  // [group][mic]
  F4* MU = nullptr;   // [group][mic]
  C4* Q = nullptr;    // [group][mic][tap][tap]
  C4* r = nullptr;    // [group][mic][tap]
  C4* v = nullptr;    // scratch [tap]
  C4* w = nullptr;    // scratch [tap]

  bool init(SmcArena* arena, int first, int k, int m, int refs_, int b);
  void reset();
  // spectra: mic spectra then reference spectra, stride bins each.
  // E, Y: per microphone, stride bins each; only this filter's bins are
  // written.
  void run(const Cpx* spectra, Cpx* E, Cpx* Y);
};

struct SmcNlp {
  float* S_DD = nullptr;
  float* S_XX = nullptr;
  float* S_EE = nullptr;
  Cpx* S_XD = nullptr;
  Cpx* S_XE = nullptr;
  Cpx* S_DE = nullptr;
  int bins = 0;

  bool init(SmcArena* arena, int b);
  void gains(const Cpx* D, const Cpx* X, const Cpx* E, float* gain);
};

struct SmcDelayEstimator {
  int rate = 0;
  int window = 0;
  int bins = 0;
  int frame = 0;
  int max_lag = 0;  // L, in frames
  int count = 0;
  int* activity = nullptr;
  int* active = nullptr;
  float* corr = nullptr;
  Cpx* acc = nullptr;
  Cpx* mic_hist = nullptr;
  Cpx* ref_hist = nullptr;
  float floor_db = -50.0f;
  float smoothing = 0.95f;
  float ratio = 2.0f;
  float level_floor = 0.0f;

  // Frames by which the reference leads the microphone, computed once
  // every window frames; kNoEstimate in between and when none of the
  // window's frames carried far-end signal; kWeakEstimate when the
  // microphone is not coherent enough with the reference at the best lag.
  int estimate(const Cpx* D, const Cpx* X);
  // Mean coherence, weighted by level, of the microphone rows j with the
  // reference rows j + t over the first n rows.
  float lag_coherence(int n, int t) const;
};

// 0 on success; prints "qor_delay_init error!!!" and returns -1 without
// estimator memory.
int qor_delay_init(SmcDelayEstimator* est, SmcArena* arena, int rate, int frame);

struct SmcAecCore {
  int M = 0, R = 0, F = 0, B = 0;
  int64_t frame_counter = 0;
  int64_t active_counter = 0;
  float far_energy = 0.0f;
  int volume = 0;
  int64_t delay_set = 0;

  float* window = nullptr;     // 2F
  float* analysis = nullptr;   // (M + R) x 2F
  float* windowed = nullptr;   // (M + R) x 2F
  Cpx* spectra = nullptr;      // (M + R) x B: microphones, then references
  Cpx* E = nullptr;            // M x B
  Cpx* Y = nullptr;            // M x B
  Cpx* NLP = nullptr;          // M x B
  float* nlp_gain = nullptr;   // M x B
  float* synth = nullptr;      // 3M x 2F
  float* overlap = nullptr;    // 3M x 2F
  int16_t* ref16 = nullptr;    // F
  SmcDelayLine* lines = nullptr;
  SmcSubbandFilter* filter_a = nullptr;
  SmcSubbandFilter* filter_b = nullptr;
  SmcNlp* nlp = nullptr;
  float* coh_DD = nullptr;
  float* coh_EE = nullptr;
  Cpx* coh_DE = nullptr;
  SmcDelayEstimator* estimator = nullptr;
  qk::pfft::Plan* fft = nullptr;  // heap-owned, released by smc_core_release
  float* fft_buf = nullptr;       // 2F packed spectrum

  // Reference paired with microphone m for the suppressor (microphones
  // beyond the references use reference 0).
  int ref_for_mic(int m) const { return m < R ? m : 0; }
};

// Builds the core in the arena; null when memory runs out.
SmcAecCore* smc_core_create(SmcArena* arena, int mics, int refs, int frame);
void smc_core_release(SmcAecCore* core);
// Puts the adaptive state (filters, suppressor, coherence, delay-estimator
// window, analysis and synthesis memories) back to its start values; the
// reference delays, the volume and the frame count stay. Allocates nothing.
void smc_core_reset(SmcAecCore* core);
// One frame: mic M planar channels of F samples; ref R channels, delayed in
// place. linear, nlp and echo receive M channels of F samples.
void smc_core_process(SmcAecCore* core, const float* mic, float* ref, float* linear, float* nlp,
                      float* echo);
// Volume 0..100; anything else is refused with a message.
void setVolumeData(SmcAecCore* core, int value);

// The 2F-point real transforms of the canceller: forward gives bins
// 0..F of the unnormalised DFT with the Nyquist bin zeroed; inverse takes
// bins 0..F-1 and returns 2F samples scaled by 1/(2F).
void Qorvak_spxfft_float(qk::pfft::Plan* plan, const float* in, Cpx* out, float* scratch);
void Qorvak_spxifft_float(qk::pfft::Plan* plan, const Cpx* in, float* out);

}  // namespace qk::smc
