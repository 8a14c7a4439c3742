// qorvak_vox2: the two-microphone speech engine (qorvak_voxcore2) in a
// 48 kHz pipeline. Each 10 ms frame the two microphones and the two
// references go to the engine on the 16-bit scale; its one 16 kHz channel
// comes back at 48 kHz through the engine's resampler and goes to every
// output channel.
#pragma once

#include <cstdint>

#include "Utils.h"
#include "qorvak_voxcore2.h"

namespace qk::vox2 {

inline constexpr int kRate = 48000;
inline constexpr int kFrame = 480;
inline constexpr int kEngineFrame = 160;
inline constexpr const char* kLibrary = "qorvak_vox2";

// Samples at or beyond full scale reach the engine at this level.
inline constexpr float kClip = 0.98f;
// The gain control's largest maximum gain (24 dB): beyond it the engine
// would lift noise and hum into full scale.
inline constexpr float kMaxAgcGain = 16.0f;

class Vox2 : public qk::common::ModuleSkeleton {
 public:
  explicit Vox2(const ModuleConfig& config);
  ~Vox2() override;

  // Inspection for the tests.
  AiotHandle* engine() const { return aiot_; }
  int32_t aec_add_delay_ms() const { return aec_addDelayms_; }
  const float* engine_mic() const { return near_scaled_; }
  const float* engine_ref() const { return far_scaled_; }

 protected:
  void process_frame() override;

 private:
  void read_settings(const std::string& text, AiotHandle* rec);

  AiotHandle* aiot_ = nullptr;
  int32_t aec_addDelayms_ = 20;
  float near_scaled_[2 * kFrame] = {};
  float far_scaled_[2 * kFrame] = {};
  float engine_out_[kEngineFrame] = {};
};

}  // namespace qk::vox2
