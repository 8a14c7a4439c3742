// The CNN-LSTM noise reducers (modes 6, 7 and 10): the network sees three
// consecutive complex spectra and two state vectors, and returns a gain, an
// offset and a phase direction per bin of the middle frame.
#pragma once
#include <memory>

#include "mode_table.h"
#include "strategy.h"

namespace neuro {

// What the three members share; they differ in the channel count, the
// reference channel and whether three bins get no offset.
class NoiseReductionCNNLSTMCommon : public NoiseReductionCNNLSTMStrategy {
 public:
  static constexpr int kRows = 163;
  static constexpr int kMaxRowFloats = 32;
  static constexpr int kStateFloats = 64;
  static constexpr int kBands = 160;

  void fill_inputs(Engine* engine, const float* in, int channels, int channel_stride) override;
  void read_outputs(Engine* engine, float* mask_out, float* spec_out, const float* in, int* out_flag,
                    int* out_kind) override;

  // The four constant state vectors, for tests.
  const float* normal_first() const { return normal_first_; }
  const float* reset_first() const { return reset_first_; }
  const float* normal_second() const { return normal_second_; }
  const float* reset_second() const { return reset_second_; }

 protected:
  NoiseReductionCNNLSTMCommon(int channels, int reference_channel, bool zero_offsets);

 private:
  int channels_;
  int row_floats_;
  int reference_;
  bool zero_offsets_;
  // Row b (1..160) is bin b: groups t - 2, t - 1, t and a zero group, each
  // (re, im) per channel. Rows 0, 161 and 162 stay zero.
  float window_[kRows * kMaxRowFloats] = {};
  float normal_first_[kStateFloats] = {};
  float reset_first_[kStateFloats] = {};
  float normal_second_[kStateFloats] = {};
  float reset_second_[kStateFloats] = {};
  const float* first_ = normal_first_;
  const float* second_ = normal_second_;
  int window_port_ = -1, first_port_ = -1, second_port_ = -1, out_port_ = -1;
};

class DualMicCNNLSTMNoiseReduction final : public NoiseReductionCNNLSTMCommon {
 public:
  DualMicCNNLSTMNoiseReduction() : NoiseReductionCNNLSTMCommon(2, 1, true) {}
};

class FourMicCNNLSTMNoiseReduction final : public NoiseReductionCNNLSTMCommon {
 public:
  FourMicCNNLSTMNoiseReduction() : NoiseReductionCNNLSTMCommon(4, 1, true) {}
};

class SingleMicCNNLSTMNoiseReduction final : public NoiseReductionCNNLSTMCommon {
 public:
  SingleMicCNNLSTMNoiseReduction() : NoiseReductionCNNLSTMCommon(1, 0, false) {}
};

std::unique_ptr<Strategy> new_dual_mic_cnn_lstm(Engine* engine, const ModeEntry& entry);
std::unique_ptr<Strategy> new_four_mic_cnn_lstm(Engine* engine, const ModeEntry& entry);
std::unique_ptr<Strategy> new_single_mic_cnn_lstm(Engine* engine, const ModeEntry& entry);

}  // namespace neuro
