// Speaker-extraction strategies: networks conditioned on an enrolled
// speaker's embedding (types 107, 108, 109, 112, 114, 119, 120). All give an
// output spectrum two frames late. The embedding is copied, never
// referenced, and every update restarts the networks that hold it.
#pragma once
#include <memory>

#include "Strategy.h"
#include "qk_se_condition.h"
#include "qk_spk_features.h"

namespace qk::hostnr {

// The embedding a ModelInfo names, through the address registry; null when
// there is none or the address is not (or no longer) a usable buffer.
const float* speaker_embedding(const ModelInfo* info, size_t floats);

// 107: one network on the spectrum of channel 0.
class SpeakerExtraction1CStrategy : public Strategy {
 public:
  static constexpr int kEmbedding = 512;
  using Strategy::Strategy;
  void init(QKCNS& m) override;
  void process(QKCNS& m, float* gain_mask, float* out_spectra, const float* nn_spectra,
               int channels, int stride, int* delay, int* mode) override;
  void set_speaker_embedding(QKCNS& m) override;

  Network network;
  float se_input[161 * 4] = {};  // per bin (re, im, re, im)
  float embedding[kEmbedding] = {};
  const float* se_mask = nullptr;  // 161 complex
};

// 108 and 109: a noise stage that splits the input into three sources, then
// an extraction stage that weighs them for the enrolled speaker.
template <int Channels>
class SourceExtractionStrategy : public Strategy {
 public:
  static constexpr int kEmbedding = 512;
  static constexpr int kSources = 3;
  using Strategy::Strategy;
  void set_speaker_embedding(QKCNS& m) override;

  float spectrum_history[3][Channels][2 * 161] = {};
  float magnitude_input[160 * 5] = {};
  float sources[161 * kSources * 2] = {};
  float source_history[5 * 161 * kSources] = {};
  float embedding[kEmbedding] = {};
  const float* source_weights = nullptr;  // 3 x 161, source after source
  Network noise_network, se_network;

 protected:
  // Loads both stages; the noise stage's ports are bound by the caller.
  bool load_stages(QKCNS& m);
  void bind_extraction_stage();
  // Shifts the histories and stores this frame's spectra, magnitudes and
  // the unit phasors of all channels (`phasors` per bin: 3 frames x
  // Channels x (re, im)).
  void push_frame(const float* nn_spectra, int stride, float* phasors);
  // Steps 5 to 8: the extraction stage over `sources`.
  void extract(float* out_spectra, int* delay, int* mode);
};

class SpeakerExtraction2CStrategy : public SourceExtractionStrategy<2> {
 public:
  using SourceExtractionStrategy::SourceExtractionStrategy;
  void init(QKCNS& m) override;
  void process(QKCNS& m, float* gain_mask, float* out_spectra, const float* nn_spectra,
               int channels, int stride, int* delay, int* mode) override;

  float phasor_input[160 * 3 * 4] = {};
  const float* source_masks = nullptr;   // per bin 3 x (M0 re, M0 im, M1 re, M1 im)
  const float* source_gains = nullptr;   // per bin 3
  const float* source_scales = nullptr;  // 3
  int32_t distance_type = 0;
  int32_t angle_type = 0;
};

class SpeakerExtraction3DStrategy : public SourceExtractionStrategy<4> {
 public:
  using SourceExtractionStrategy::SourceExtractionStrategy;
  void init(QKCNS& m) override;
  void process(QKCNS& m, float* gain_mask, float* out_spectra, const float* nn_spectra,
               int channels, int stride, int* delay, int* mode) override;

  float phasor_input[160 * 3 * 4 * 2] = {};
  const float* source_gains = nullptr;  // per bin 4, the first 3 used
};

// 112: two channels, conditioned through a fixed convolutional front end
// whose weights come from a parameter file beside the model.
class SpeakerExtractionV12CStrategy : public Strategy {
 public:
  static constexpr int kEmbedding = 512;
  static constexpr int kConditionKeep[4] = {8, 8, 16, 32};
  explicit SpeakerExtractionV12CStrategy(ModelInfo* info);
  void init(QKCNS& m) override;
  void process(QKCNS& m, float* gain_mask, float* out_spectra, const float* nn_spectra,
               int channels, int stride, int* delay, int* mode) override;
  void set_speaker_embedding(QKCNS& m) override;
  // Reads the parameter file named after model_path; false (parameters
  // unchanged) when it cannot be read whole.
  bool load_se_v1_params(const std::string& model_path);

  Network network;
  float spectrum_history[3][2][2 * 161] = {};
  float log_magnitude_input[161 * 3] = {};
  float phase_difference_input[161 * 3] = {};
  float condition0[80 * 8] = {}, condition1[40 * 8] = {}, condition2[20 * 16] = {},
        condition3[10 * 32] = {};
  const float* filters = nullptr;  // 160 bins x 9 complex taps
  std::unique_ptr<float[]> speaker_params;  // dsp::kSeParamFloats, zero until read
  std::unique_ptr<dsp::SeConditionMaps> maps;
};

// 114: one channel, log band features and a 16-band filter bank above bin 64.
class SpeakerExtractionV31CStrategy : public Strategy {
 public:
  static constexpr int kEmbeddingRows = 64, kEmbeddingCols = 80;
  using Strategy::Strategy;
  void init(QKCNS& m) override;
  void process(QKCNS& m, float* gain_mask, float* out_spectra, const float* nn_spectra,
               int channels, int stride, int* delay, int* mode) override;
  void set_speaker_embedding(QKCNS& m) override;

  Network network;
  float spectrum_history[3][2 * 161] = {};
  float band_input[80] = {};
  float embedding[kEmbeddingCols * kEmbeddingRows] = {};  // 80 rows of 64
  const float* band_gains = nullptr;                       // 80
  float bin_gains[161] = {};
};

// The filter bank of type 114: 16 triangular bands over bins 64..160.
struct BandFilterBank {
  static constexpr int kBands = 16;
  static constexpr int kWeights = 192;
  int start[kBands];  // relative to bin 64
  int count[kBands];
  float weights[kWeights];  // band after band
};
const BandFilterBank& v31_filter_bank();

// 119 and 120: a first stage conditioned on the embedding, then a second
// stage on magnitudes and phasors of the first stage's result.
template <int Channels, int Features>
class TwoStageExtractionStrategy : public Strategy {
 public:
  static constexpr int kEmbedding = 192;
  using Strategy::Strategy;
  void set_speaker_embedding(QKCNS& m) override;
  void process(QKCNS& m, float* gain_mask, float* out_spectra, const float* nn_spectra,
               int channels, int stride, int* delay, int* mode) override;
  uint32_t first_frames() const { return features.frames; }

  dsp::SpeakerSpectrumFeatures features;
  float normalized_input[160] = {};
  float embedding[kEmbedding] = {};
  const float* first_gains = nullptr;  // 160
  float first_output[2 * 161] = {};
  float spectrum_history[3][Channels][2 * 161] = {};
  float second_input[160 * 3 * Features] = {};
  const float* second_mask = nullptr;  // 160 complex
  Network second_network, first_network;
  int32_t distance_type = 0;
  int32_t angle_type = 0;

 protected:
  // Binds the first stage, restarts it and copies the embedding.
  void bind_first_stage();
  // The second stage's feature of bin k (1..160) from the frame two back.
  virtual void second_features(int k, float* dst) const = 0;
};

class SpeakerExtractionV52CStrategy : public TwoStageExtractionStrategy<2, 6> {
 public:
  using TwoStageExtractionStrategy::TwoStageExtractionStrategy;
  void init(QKCNS& m) override;

 protected:
  void second_features(int k, float* dst) const override;
};

class SpeakerExtractionV53DStrategy : public TwoStageExtractionStrategy<4, 8> {
 public:
  using TwoStageExtractionStrategy::TwoStageExtractionStrategy;
  void init(QKCNS& m) override;

 protected:
  void second_features(int k, float* dst) const override;
};

// Angle class of the V5 networks: 60 -> 0, 90 -> 1, 120 -> 2, 180 -> 3.
int v5_angle_type(int degrees);

std::unique_ptr<Strategy> make_speaker_extraction_strategy(ModelInfo* info);

}  // namespace qk::hostnr
