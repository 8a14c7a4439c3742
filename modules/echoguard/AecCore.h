// The echo canceller interface of the echo-cancellation module: each
// canceller owns three per-frame output buffers (NLP, linear, reference)
// and a copy of the module configuration.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "ModuleConfig.h"

namespace qk::echoguard {

// The cancellers work on 10 ms at 48 kHz.
inline constexpr int kSampleRate = 48000;
inline constexpr int kFrameSize = 480;
// The module always hands over two reference channels.
inline constexpr int kRefChannels = 2;

}  // namespace qk::echoguard

class CAecCore {
 public:
  CAecCore() = default;
  virtual ~CAecCore();
  CAecCore(const CAecCore&) = delete;
  CAecCore& operator=(const CAecCore&) = delete;

  // Reads the parameters and allocates everything the canceller needs;
  // never fails outward (an unsupported format leaves it in pass-through).
  virtual void Init(ModuleConfig config) = 0;
  // One frame: mic holds mic_num planar channels, ref two planar channels
  // of module_frame_size samples. Fills the three output buffers and may
  // scale both inputs in place.
  virtual void run(float* mic, float* ref) = 0;
  // Applies a parameter document (JSON text).
  virtual void update_param(const char* text) = 0;

  const float* nlp_output() const { return m_nlp.empty() ? nullptr : m_nlp.data(); }
  float* linear_output() { return m_linear.empty() ? nullptr : m_linear.data(); }
  const float* linear_output() const { return m_linear.empty() ? nullptr : m_linear.data(); }
  const float* ref_output() const { return m_ref.empty() ? nullptr : m_ref.data(); }
  // Channels held by the reference output (module_frame_size samples each).
  int ref_output_channels() const { return m_ref_channels; }
  bool initialised() const { return m_initialised; }
  const ModuleConfig& config() const { return m_config; }

 protected:
  // Sizes the three buffers: NLP and linear output mic_num channels, the
  // reference output ref_channels channels, frame samples each, zeroed.
  void allocate_outputs(int mic_num, int ref_channels, int frame);

  std::vector<float> m_nlp;
  std::vector<float> m_linear;
  std::vector<float> m_ref;
  int m_ref_channels = 0;
  ModuleConfig m_config;
  bool m_initialised = false;
};
