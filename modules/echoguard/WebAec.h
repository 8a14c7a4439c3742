// Echo canceller built on the changed WebRTC canceller: one canceller
// instance per microphone at 48 kHz, each fed the lowest of three 16 kHz
// bands of reference channel 0, with a configurable extra delay of the
// microphone. Two full-band outputs per microphone are rebuilt: the
// linear (adaptive-filter) output and the output after residual-echo
// suppression (NLP).
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "AecCore.h"
#include "ThreeBandFilterBank.h"

namespace qk::echoguard {

inline constexpr int kBands = ThreeBandFilterBank::kNumBands;
inline constexpr int kBandLength = kFrameSize / kBands;  // 160 at 16 kHz
// The canceller's output is 48 band samples late; the bands it does not
// return on its linear output are delayed to match.
inline constexpr int kBandDelay = 48;
// Largest extra microphone delay; larger settings are clamped.
inline constexpr int kMaxAddDelayMs = 1000;

}  // namespace qk::echoguard

class CWebAec : public CAecCore {
 public:
  CWebAec() = default;
  ~CWebAec() override;

  void Init(ModuleConfig config) override;
  void run(float* mic, float* ref) override;
  void update_param(const char* text) override;

  int volume() const { return m_volume; }
  int add_delay_ms() const { return m_addDelayms; }
  int nlp_mode() const { return m_nlpMode; }
  int test_mode() const { return m_testMode; }
  int delay_line_length() const { return m_delay_len; }

 private:
  struct BandSet {
    qk::echoguard::ThreeBandFilterBank bank{qk::echoguard::kFrameSize};
    std::array<float, qk::echoguard::kFrameSize> full{};
    std::array<float, qk::echoguard::kFrameSize> bands{};  // three bands of 160
    float* band(int b) { return bands.data() + b * qk::echoguard::kBandLength; }
  };
  struct Channel {
    void* aec = nullptr;
    std::vector<float> delay_line;  // ring of m_delay_len samples
    int write_pos = 0;
    std::array<float, qk::echoguard::kFrameSize> near{};
    std::array<float, qk::echoguard::kFrameSize> nlp{};
    std::array<float, qk::echoguard::kFrameSize> linear{};
    BandSet a, b, c;  // near analysis + NLP synthesis; linear synthesis; far analysis
    std::array<float, qk::echoguard::kFrameSize> nlp_bands{};
    std::array<float, qk::echoguard::kFrameSize> linear_bands{};
    std::array<float, qk::echoguard::kBandDelay + qk::echoguard::kBandLength> delayed1{};
    std::array<float, qk::echoguard::kBandDelay + qk::echoguard::kBandLength> delayed2{};
  };

  void read_params(const void* doc);
  void delay_near(Channel& ch, const float* in);
  void process_channel(Channel& ch);

  int m_volume = 40;
  int m_addDelayms = 0;
  int m_nlpMode = 0;
  int m_skewMode = 0;
  int m_metricsMode = 0;
  int m_delay_logging = 0;
  float m_div_psdw_th = 8.0f;
  float m_alpha_dts = 0.1f;
  float m_hnlFbIdx_L = 1.0f;
  float m_hnlFbIdx_H = 0.85f;
  int m_testMode = 0;
  int m_delay_len = 0;
  std::vector<std::unique_ptr<Channel>> m_channels;
};
