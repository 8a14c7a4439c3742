// Our three-band filter bank against the one exported by
// webrtc-audio-processing: same input, bit-identical bands and synthesis.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <new>
#include <random>
#include <vector>

#include "ThreeBandFilterBank.h"

// The library ships no header for this class; only the constructor and the
// two processing calls are used, on an object that lives in raw storage.
namespace webrtc {
class __attribute__((visibility("default"))) ThreeBandFilterBank {
 public:
  explicit ThreeBandFilterBank(size_t length);
  void Analysis(const float* in, size_t length, float* const* out);
  void Synthesis(const float* const* in, size_t split_length, float* out);
};
}  // namespace webrtc

namespace {

// The library's object is far smaller than this. It has no exported
// destructor, so each object stays constructed in static storage for the
// life of the process: its heap blocks remain reachable (no leak report)
// and every test gets an object of its own.
constexpr size_t kReferenceObjectBytes = 4096;
constexpr int kMaxReferenceObjects = 8;
alignas(std::max_align_t) unsigned char g_reference_storage[kMaxReferenceObjects][kReferenceObjectBytes];
int g_reference_used = 0;

webrtc::ThreeBandFilterBank* new_reference(size_t length) {
  if (g_reference_used >= kMaxReferenceObjects) return nullptr;
  return new (g_reference_storage[g_reference_used++]) webrtc::ThreeBandFilterBank(length);
}

using qk::echoguard::ThreeBandFilterBank;
constexpr int kFrame = 480;
constexpr int kSplit = 160;

struct Bands {
  std::vector<float> data = std::vector<float>(3 * kSplit);
  float* ptr[3] = {data.data(), data.data() + kSplit, data.data() + 2 * kSplit};
};

// Speech-like level at 16-bit scale plus tones in each band, so all three
// bands carry signal.
std::vector<float> test_signal(int frames, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 3000.0f);
  std::vector<float> x(size_t(frames * kFrame));
  for (size_t n = 0; n < x.size(); ++n)
    x[n] = noise(rng) + 8000.0f * std::sin(0.13f * float(n)) + 4000.0f * std::sin(2.1f * float(n));
  return x;
}

TEST(ThreeBandFilterBank, AnalysisAndSynthesisEqualTheLibraryBank) {
  webrtc::ThreeBandFilterBank* ref = new_reference(kFrame);
  ASSERT_NE(ref, nullptr);
  ThreeBandFilterBank ours(kFrame);
  ASSERT_EQ(ours.split_length(), kSplit);

  constexpr int kFrames = 20;  // the filter state carries across frames
  const std::vector<float> x = test_signal(kFrames, 7);
  for (int f = 0; f < kFrames; ++f) {
    SCOPED_TRACE(f);
    Bands a, b;
    ref->Analysis(&x[size_t(f * kFrame)], kFrame, a.ptr);
    ours.Analysis(&x[size_t(f * kFrame)], b.ptr);
    for (int i = 0; i < 3 * kSplit; ++i) ASSERT_EQ(a.data[size_t(i)], b.data[size_t(i)]) << "band value " << i;

    // Synthesis from the (identical) bands, with a change so the synthesis
    // state differs from plain reconstruction.
    for (float& v : a.data) v *= 0.5f;
    for (float& v : b.data) v *= 0.5f;
    std::vector<float> ya(kFrame), yb(kFrame);
    ref->Synthesis(a.ptr, kSplit, ya.data());
    ours.Synthesis(b.ptr, yb.data());
    for (int i = 0; i < kFrame; ++i) ASSERT_EQ(ya[size_t(i)], yb[size_t(i)]) << "sample " << i;
  }
}

// Shorter frames (the library accepts any multiple of 3) exercise the
// filter-state update for blocks shorter and longer than the state.
TEST(ThreeBandFilterBank, OtherFrameLengthsEqualTheLibraryBank) {
  for (int frame : {30, 48, 96}) {
    SCOPED_TRACE(frame);
    webrtc::ThreeBandFilterBank* ref = new_reference(size_t(frame));
    ASSERT_NE(ref, nullptr);
    ThreeBandFilterBank ours(frame);
    const int split = frame / 3;
    const std::vector<float> x = test_signal(3, 11);
    for (int f = 0; f * frame + frame <= int(x.size()) && f < 30; ++f) {
      std::vector<float> a(size_t(3 * split)), b(size_t(3 * split));
      float* pa[3] = {a.data(), a.data() + split, a.data() + 2 * split};
      float* pb[3] = {b.data(), b.data() + split, b.data() + 2 * split};
      ref->Analysis(&x[size_t(f * frame)], size_t(frame), pa);
      ours.Analysis(&x[size_t(f * frame)], pb);
      ASSERT_EQ(a, b) << "frame " << f;
      std::vector<float> ya(static_cast<size_t>(frame)), yb(static_cast<size_t>(frame));
      ref->Synthesis(pa, size_t(split), ya.data());
      ours.Synthesis(pb, yb.data());
      ASSERT_EQ(ya, yb) << "frame " << f;
    }
  }
}

// Analysis then synthesis gives the input back 48 samples late (up to the
// bank's aliasing), which is the delay the canceller compensates for.
TEST(ThreeBandFilterBank, ReconstructsWithFortyEightSampleDelay) {
  ThreeBandFilterBank bank(kFrame);
  constexpr int kFrames = 10;
  std::vector<float> x(size_t(kFrames * kFrame)), y(x.size());
  for (size_t n = 0; n < x.size(); ++n) x[n] = 1000.0f * std::sin(0.05f * float(n));  // 382 Hz
  for (int f = 0; f < kFrames; ++f) {
    Bands b;
    bank.Analysis(&x[size_t(f * kFrame)], b.ptr);
    bank.Synthesis(b.ptr, &y[size_t(f * kFrame)]);
  }
  double err = 0, sig = 0;
  for (size_t n = 2 * kFrame; n < y.size(); ++n) {
    err += double(y[n] - x[n - 48]) * double(y[n] - x[n - 48]);
    sig += double(x[n - 48]) * double(x[n - 48]);
  }
  EXPECT_LT(err / sig, 0.03);  // about 20 dB; a wrong delay gives far more
}

}  // namespace
