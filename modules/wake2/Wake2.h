// qorvak_wake2: the two-microphone keyword front end (qorvak_wakecore) in
// a pipeline, 10 ms at 16 kHz, with the microphone delay lines and the
// keyword frame counter that drives the engine's channel lock.
#pragma once

#include <cstdint>
#include <vector>

#include "Utils.h"
#include "qorvak_wakecore.h"

namespace qk::wake2 {

inline constexpr int kRate = 16000;
inline constexpr int kFrame = 160;
inline constexpr int kMaxAddDelayMs = qk::common::kMaxAddDelayMs;
inline constexpr const char* kLibrary = "qorvak_wake2";

class Wake2 : public qk::common::ModuleSkeleton {
 public:
  explicit Wake2(const ModuleConfig& config);
  ~Wake2() override;

  // Takes kws_frame_count from the member named after the module.
  void update_param(const char* text);

  // Inspection for the tests.
  AiotHandle* engine() const { return aiot_; }
  uint32_t kws_frame_count() const { return kws_frame_count_; }
  int32_t aec_add_delay_ms() const { return aec_addDelayms_; }
  int32_t delay_len() const { return delay_len_; }
  const float* engine_input() const { return engine_in_; }

 protected:
  void process_frame() override;

 private:
  void read_settings(const char* text, AiotHandle* rec);

  AiotHandle* aiot_ = nullptr;
  int32_t aec_addDelayms_ = 0;
  int32_t delay_len_ = 0;
  std::vector<float> mic_delay_[2];
  uint32_t kws_frame_count_ = 0;
  float engine_in_[4 * kFrame] = {};
};

}  // namespace qk::wake2
