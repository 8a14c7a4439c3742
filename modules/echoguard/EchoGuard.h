// The echo-cancellation module object: per 10 ms frame it loads the
// microphones and a two-channel echo reference from the frame buffer,
// removes the echo with the active canceller and stores the linear and
// NLP outputs (and, for a module declared with three outputs, the
// canceller's reference output). A microphone calibration stage can
// equalise microphone 1 to microphone 0 on the linear output.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "FrameBuffer.h"
#include "MicCalibration.h"
#include "ModuleConfig.h"
#include "SmcAec.h"
#include "WebAec.h"

namespace qk::echoguard {

inline constexpr int kRefBufferFloats = 1920;  // two reference channels, with room to spare
inline constexpr int kDumpFiles = 5;
enum DumpFile { kDumpNear = 0, kDumpFar, kDumpLinear, kDumpNlp, kDumpRef };
// Model types that use calibrated microphones.
inline constexpr int kAccelCalibrationModel = 37;
inline constexpr int kHostCalibrationModel = 118;

}  // namespace qk::echoguard

class EchoGuard {
 public:
  explicit EchoGuard(const ModuleConfig& config);
  ~EchoGuard();
  EchoGuard(const EchoGuard&) = delete;
  EchoGuard& operator=(const EchoGuard&) = delete;

  void run(FrameBuffer** fb, uint32_t frame_index);
  void update_param(const char* text);

  // Inspection.
  const CAecCore* active() const { return m_active; }
  const CSmcAec* smc() const { return m_smc.get(); }
  const CWebAec* web() const { return m_web.get(); }
  bool calibration_on() const { return m_calibration_on; }
  const qk::echoguard::MicCalibration* calibration() const { return m_calibration.get(); }
  bool aec_dump() const { return m_aec_dump; }
  bool smc_aec() const { return m_smc_aec; }

 private:
  void read_create_params();
  void open_dumps();
  void sanitise_inputs();
  void run_frame();
  void dump(int file, const float* planar, int channels, int written_channels);
  void set_calibration(bool on);
  void store(FrameBuffer* fb, const char* desc, const float* data, int channels);

  std::vector<float> m_ref_in;  // two planar reference channels
  std::vector<float> m_mic_in;  // mic_num planar channels
  FILE* m_dumps[qk::echoguard::kDumpFiles] = {};
  CAecCore* m_active = nullptr;
  std::unique_ptr<CSmcAec> m_smc;
  std::unique_ptr<CWebAec> m_web;
  ModuleConfig m_config;
  bool m_aec_dump = false;
  bool m_smc_aec = false;
  std::unique_ptr<qk::echoguard::MicCalibration> m_calibration;
  bool m_calibration_on = false;

  int m_frame = 0;         // module_frame_size
  int m_mics = 0;          // mic_num, at least 0
  int m_ref_channels = 0;  // reference channels loaded (2 unless the frame buffer is narrower)
  int m_fb_channels = 0;   // channels the frame buffer is known to hold
  bool m_mic_ok = false;   // depend[0] is a float frame of this module
  bool m_ref_ok = false;   // depend[1] likewise
  bool m_input_fault_logged = false;  // non-finite input is logged once
  std::vector<float> m_zeros;        // stand-in outputs
  std::vector<float> m_interleaved;  // dump scratch
};
