// qorvak_wake4: the four-microphone keyword front end qorvak_wakecore4 in a
// 16 kHz pipeline: four delayed microphones and two references in, the
// engine's single cleaned channel on every output channel, with the
// keyword frame counter. The engine is outside the system: its four calls
// are bound when the module is created.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Utils.h"
#include "Wake4Engine.h"

namespace qk::wake4 {

inline constexpr int kRate = 16000;
inline constexpr int kFrame = 160;
inline constexpr int kMics = 4;
inline constexpr int kRefs = 2;
inline constexpr int kMaxAddDelayMs = qk::common::kMaxAddDelayMs;
inline constexpr const char* kLibrary = "qorvak_wake4";
inline constexpr const char* kEngineLibrary = "qorvak_wakecore4";

class Wake4 : public qk::common::ModuleSkeleton {
 public:
  // api: bound calls of a loaded engine (all four set).
  Wake4(const ModuleConfig& config, const EngineApi& api);
  ~Wake4() override;

  void update_param(const char* text);
  void reset();

  // Inspection for the tests.
  Wake4Aiot* engine() const { return aiot_; }
  uint32_t kws_frame_count() const { return kws_frame_count_; }
  int32_t aec_add_delay_ms() const { return aec_addDelayms_; }
  int32_t delay_len() const { return delay_len_; }
  const float* engine_input() const { return engine_in_; }

 protected:
  void process_frame() override;

 private:
  void read_settings(const char* text);

  EngineApi api_;
  Wake4Aiot* aiot_ = nullptr;
  int32_t aec_addDelayms_ = 0;
  int32_t delay_len_ = 0;
  std::vector<float> mic_delay_[kMics];
  uint32_t kws_frame_count_ = 0;
  float engine_in_[(kMics + kRefs) * kFrame] = {};
};

}  // namespace qk::wake4
