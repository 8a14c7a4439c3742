// Second stages of speaker extraction: the network refines the spectrum a
// first extraction stage produced (appended to the input block by the
// caller) with the microphone spectra and the array's geometry classes.
#pragma once

#include "strategy.h"

namespace neuro::se {

// Mode 45: two microphones, one target, distance and angle classes from the
// engine's settings.
class SingleTarget2StageSpeakerExtraction : public Strategy {
 public:
  explicit SingleTarget2StageSpeakerExtraction(Engine* engine);
  void fill_inputs(Engine* engine, const float* in, int channels, int channel_stride) override;
  void read_outputs(Engine* engine, float* mask_out, float* spec_out, const float* in, int* out_flag,
                    int* out_kind) override;
  float distance_type() const { return distance_type_; }
  float angle_type() const { return angle_type_; }

 private:
  float distance_type_ = 0.0f, angle_type_ = 0.0f;
  int mix_, tse_, dist_, deg_, est_;
};

// Mode 46: two microphones, four first-stage spectra, fixed classes.
class ThreeTarget2StageSpeakerExtraction : public Strategy {
 public:
  explicit ThreeTarget2StageSpeakerExtraction(Engine* engine);
  void fill_inputs(Engine* engine, const float* in, int channels, int channel_stride) override;
  void read_outputs(Engine* engine, float* mask_out, float* spec_out, const float* in, int* out_flag,
                    int* out_kind) override;

 private:
  float distance_type_ = 0.0f, angle_type_ = 3.0f;
  int mix_, tse_, dist_, deg_, est_[4];
};

// Mode 49: four microphones, one target, the distance class of the spatial
// rule with out-of-range distances taken as 50 mm.
class SingleTarget3D4Mic2StageSpeakerExtraction : public Strategy {
 public:
  explicit SingleTarget3D4Mic2StageSpeakerExtraction(Engine* engine);
  void fill_inputs(Engine* engine, const float* in, int channels, int channel_stride) override;
  void read_outputs(Engine* engine, float* mask_out, float* spec_out, const float* in, int* out_flag,
                    int* out_kind) override;
  float distance_type() const { return distance_type_; }

 private:
  float distance_type_ = 0.0f;
  int mix_, tse_, dist_, est_;
};

}  // namespace neuro::se
