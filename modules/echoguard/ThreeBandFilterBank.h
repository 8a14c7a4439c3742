// Three-band split of a 48 kHz frame into three critically sampled 16 kHz
// bands and back: a 48-tap linear-phase low-pass prototype, split into a
// polyphase bank (3 phases x 4 sparse sub-filters) and shifted to the three
// band centres by cosine modulation. The bands and the reconstruction equal
// those of the WebRTC splitting filter the echo canceller was designed for
// (its 48-sample band delay assumes this bank).
//
// Not a perfect-reconstruction bank: analysis followed by synthesis gives
// the input back delayed by 48 full-band samples with some aliasing.
#pragma once

#include <array>

namespace qk::echoguard {

class ThreeBandFilterBank {
 public:
  static constexpr int kNumBands = 3;
  // Each band filter is a sub-filter of every kSparsity-th prototype tap.
  static constexpr int kSparsity = 4;
  static constexpr int kNumCoeffs = 4;
  static constexpr int kNumFilters = kNumBands * kSparsity;
  // The echo canceller splits 10 ms at 48 kHz: 480 samples, 160 per band.
  static constexpr int kMaxFrameLength = 480;
  static constexpr int kMaxSplitLength = kMaxFrameLength / kNumBands;

  // frame_length: full-band samples per call, a multiple of 3 up to
  // kMaxFrameLength; anything else is clamped down to the nearest one.
  explicit ThreeBandFilterBank(int frame_length = kMaxFrameLength);

  int frame_length() const { return split_length_ * kNumBands; }
  int split_length() const { return split_length_; }

  // Splits frame_length() samples of in into three bands of split_length()
  // samples (out[0] lowest).
  void Analysis(const float* in, float* const* out);
  // Merges three bands of split_length() samples into frame_length()
  // samples of out.
  void Synthesis(const float* const* in, float* out);

 private:
  // FIR over every kSparsity-th sample starting at offset, with the input
  // history it needs from the previous call.
  struct SparseFir {
    static constexpr int kMaxState = kSparsity * (kNumCoeffs - 1) + kSparsity - 1;
    std::array<float, kNumCoeffs> coeffs{};
    int offset = 0;
    int state_len = 0;
    std::array<float, kMaxState> state{};
    void Init(const float* c, int off);
    void Filter(const float* in, int length, float* out);
  };

  void DownModulate(const float* in, int filter, float* const* out) const;
  void UpModulate(const float* const* in, int filter, float* out) const;

  int split_length_;
  std::array<SparseFir, kNumFilters> analysis_;
  std::array<SparseFir, kNumFilters> synthesis_;
  float modulation_[kNumFilters][kNumBands];
  std::array<float, kMaxSplitLength> in_buffer_{};
  std::array<float, kMaxSplitLength> out_buffer_{};
};

}  // namespace qk::echoguard
