// Single-microphone CRNN (mode 50) and ICCRN (mode 51) noise reduction:
// the network takes channel 0's 161-bin spectrum and returns the enhanced
// one; the strategy only moves the data.
#pragma once
#include <memory>

#include "mode_table.h"
#include "strategy.h"

namespace neuro {

class SpectrumPassStrategy : public Strategy {
 public:
  static constexpr size_t kFrame = 322;

  SpectrumPassStrategy(const char* in_key, const char* out_key);
  void fill_inputs(Engine* engine, const float* in, int channels, int channel_stride) override;
  void read_outputs(Engine* engine, float* mask_out, float* spec_out, const float* in, int* out_flag,
                    int* out_kind) override;

 private:
  int in_ = -1, out_ = -1;
};

class SingleMicCRNNNoiseReduction : public SpectrumPassStrategy {
 public:
  SingleMicCRNNNoiseReduction() : SpectrumPassStrategy("spec", "est_spec") {}
};

class SingleMicICCRNNoiseReduction : public SpectrumPassStrategy {
 public:
  SingleMicICCRNNoiseReduction() : SpectrumPassStrategy("mix_spec_i", "est_spec_t") {}
};

std::unique_ptr<Strategy> new_single_mic_crnn(Engine* engine, const ModeEntry& entry);   // 50
std::unique_ptr<Strategy> new_single_mic_iccrn(Engine* engine, const ModeEntry& entry);  // 51

}  // namespace neuro
