// The qorvak_classicnr module object: per 10 ms frame at 48 kHz the two
// microphones go through the TF-GSC beamformer (or channel 0 alone through
// the host STFT), the OM-LSA suppressor, an optional cut above 8 kHz, the
// inverse FFT and a square-root Hann overlap-add; the result goes to every
// output channel, one frame late.
#pragma once

#include <cstdint>
#include <vector>

#include "ModuleConfig.h"
#include "SpxFft.h"
#include "TfGsc.h"
#include "Utils.h"
#include "qk_omlsa.h"

struct StftState;

namespace qk::classicnr {

inline constexpr int kBins = kGscBins;
inline constexpr int kLowFreqFirstBin = 161;  // 8050 Hz

// The beamformer settings, in the order of tfgsc_config.
struct TdnsModuleParams {
  bool need_bf = false;
  bool enable_low_freq_mode = false;
  float gsc_config[5] = {0.05f, 0.5f, 80.0f, 0.93f, 0.75f};
};

class ClassicAlgo : public qk::common::ModuleSkeleton {
 public:
  explicit ClassicAlgo(const ModuleConfig& config);
  ~ClassicAlgo() override;

  // Reads the keys of the member named after the module; the flags act
  // from the next frame.
  void parse_json(const char* text);

  const TdnsModuleParams& params() const { return params_; }
  const TfGscState* gsc() const { return gsc_; }
  const qk::omlsa::OmlsaState* suppressor() const { return suppressor_; }

 protected:
  void process_frame() override;

 private:
  TdnsModuleParams params_;
  TfGscState* gsc_ = nullptr;
  qk::omlsa::OmlsaState* suppressor_ = nullptr;
  qk::common::SpxSetup* ifft_setup_ = nullptr;
  std::vector<StftState*> stft_;
  float spectrum_[2 * kBins] = {};
  float enhanced_[2 * kBins] = {};
  float gains_[kBins] = {};
  float time_frame_[kGscFft] = {};
  float overlap_tail_[kGscHop] = {};
};

}  // namespace qk::classicnr
