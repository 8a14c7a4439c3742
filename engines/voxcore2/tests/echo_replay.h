// The part of the frame chain in front of the separation, replayed from
// the 16 kHz inputs the engine hands back: high-pass, far-end level and
// the MDF canceller as the engine configures it. With the residual switch
// off and a silent far end the canceller is linear, so replays of single
// talkers add up to the replay of their mixture.
#pragma once

#include <cmath>
#include <cstring>

#include "blocks.h"

namespace qk::vc2test {

class EchoReplay {
 public:
  explicit EchoReplay(uint8_t nlp_enabled = 0, float residual_min = 0.5f) : aec_(mdfEcho_create()) {
    aec_->nlp_enabled = nlp_enabled;
    aec_->residual_min = residual_min;
  }
  ~EchoReplay() { mdfEcho_free(aec_); }
  EchoReplay(const EchoReplay&) = delete;
  EchoReplay& operator=(const EchoReplay&) = delete;

  // in16: 4 x 160 (microphones, references); out: 2 x 160.
  void run(const float* in16, float* out) {
    float x[4][160];
    std::memcpy(x, in16, sizeof x);
    for (int c = 0; c < 4; ++c) qk::vc2::highpass(x[c], 160, hp_[c]);
    double sum = 0.0;
    for (float v : x[2]) sum += std::fabs(v);
    far_level_ = static_cast<float>(0.92 * far_level_ + 0.08 * sum);
    if (!std::isfinite(far_level_)) far_level_ = 0.0f;
    float linear[320], gain[161];
    mdfEcho_process(aec_, x[0], x[2], linear, out, gain, far_level_ > 100000.0f);
  }

 private:
  MdfEcho* aec_;
  float hp_[4][3] = {};
  float far_level_ = 0.0f;
};

}  // namespace qk::vc2test
