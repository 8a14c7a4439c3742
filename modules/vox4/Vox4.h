// qorvak_vox4: the four-microphone speech engine (qorvak_voxcore4) in a
// 48 kHz pipeline. Each 10 ms frame goes to the engine as 16-bit samples
// (the microphones through their delay lines); the engine's 16 kHz blocks
// are played out one 160-sample slot per frame, resampled to 48 kHz and
// written to every output channel. With a registered direction record the
// module also estimates the talker's direction and writes it back there.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "DoaFourMic.h"
#include "DoaRecord.h"
#include "Utils.h"
#include "qorvak_voxcore4.h"

namespace qk::vox4 {

inline constexpr int kRate = 48000;
inline constexpr int kFrame = 480;
inline constexpr int kFrame16 = 160;
inline constexpr int kMics = 4;
inline constexpr int kRefs = 2;
inline constexpr int kMaxBlockFrames = 5;
// The gain stage takes whole dB up to 90.
inline constexpr float kMaxAgcGainDb = 90.0f;
// The beamformer's smoothing constants the module writes when the
// document gives none, for the target and the noise statistics alike.
inline constexpr float kDefaultSmooth[3] = {0.999f, 0.997f, 0.995f};
inline constexpr const char* kLibrary = "qorvak_vox4";
inline constexpr const char* kDefaultModelPath = "C:\\Windows\\System32\\QorvakConfig\\QOR_SPEECH_NS_S1M_C.raw";

// The direction record the capture engine owns and registers in the
// process-address table; its declaration is shared with the engine.
using ::DoaStru;

class Vox4 : public qk::common::ModuleSkeleton {
 public:
  explicit Vox4(const ModuleConfig& config);
  ~Vox4() override;

  // Inspection for the tests.
  AiotHandle* engine() const { return aiot_; }
  int32_t aec_add_delay_ms() const { return aec_addDelayms_; }
  int32_t delay_len() const { return delay_len_; }
  int32_t bf_process_frames() const { return bf_frames_; }
  float doa_interval_s() const { return doa_interval_s_; }
  const std::string& model_path() const { return model_path_; }
  bool has_doa() const { return doa_ != nullptr; }
  const CDOAFourMicObj* doa() const { return doa_.get(); }
  const int16_t* engine_mics() const { return mics16_; }
  const int16_t* engine_refs() const { return far16_; }

 protected:
  void process_frame() override;

 private:
  void read_settings(const std::string& text, AiotHandle* rec);
  void read_smoothing(const nlohmann::json* m, const char* key, float (&target)[3]);
  void limit_settings(AiotHandle* rec) const;

  AiotHandle* aiot_ = nullptr;
  int32_t aec_addDelayms_ = 0;
  int32_t delay_len_ = 0;
  int32_t bf_frames_ = kMaxBlockFrames;
  float doa_interval_s_ = 3.0f;
  uint64_t doa_addr_ = 0;
  DoaStru* doa_stru_ = nullptr;  // resolved through the address table
  std::unique_ptr<CDOAFourMicObj> doa_;
  std::string model_path_ = kDefaultModelPath;
  float smooth_a_[3] = {kDefaultSmooth[0], kDefaultSmooth[1], kDefaultSmooth[2]};
  float smooth_b_[3] = {kDefaultSmooth[0], kDefaultSmooth[1], kDefaultSmooth[2]};

  int16_t far16_[kRefs * kFrame] = {};
  int16_t near16_[kMics * kFrame] = {};
  int16_t mics16_[kMics * kFrame] = {};
  std::vector<int16_t> mic_delay_[kMics];
  // Alignment rings of bf_frames_ slots.
  std::vector<float> out_cur_, out_new_, in_store_, in_cur_;
  int ring_pos_ = 0;
  float res_in_[kFrame16] = {};
  float doa_out_[kFrame] = {};
};

}  // namespace qk::vox4
