// The speech engine and its resampler called directly, as the module is
// meant to call them: the reference the module's output must equal.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "qorvak_voxcore2.h"

namespace qk::vox2test {

// The ten engine fields, with the module's defaults.
struct Fields {
  uint8_t aec_en = 1;
  uint8_t aecnlp_en = 1;
  float residualecho_min = 0.5f;
  float bf_alpha = 0.999f;
  float bf_gamma = 0.8f;
  uint8_t ffns_en = 1;
  uint8_t agc_en = 1;
  uint8_t eq_en = 0;
  float mask_min = 0.5f;
  float agc_maxgain = 6.0f;
};

class DirectEngine {
 public:
  explicit DirectEngine(const Fields& f = {}) {
    e_ = qorvak_aiot_init();
    e_->aec_en = f.aec_en;
    e_->aecnlp_en = f.aecnlp_en;
    e_->residualecho_min = f.residualecho_min;
    e_->bf_alpha = f.bf_alpha;
    e_->bf_gamma = f.bf_gamma;
    e_->ffns_en = f.ffns_en;
    e_->agc_en = f.agc_en;
    e_->eq_en = f.eq_en;
    e_->mask_min = f.mask_min;
    e_->agc_maxgain = f.agc_maxgain;
    qorvak_aiot_config(e_);
  }
  ~DirectEngine() { qorvak_aiot_free(e_); }
  DirectEngine(const DirectEngine&) = delete;
  DirectEngine& operator=(const DirectEngine&) = delete;

  // mic, ref: planar 2 x 480 in -1..1; out: 480 samples at 48 kHz.
  void frame(const float* mic, const float* ref, float* out) {
    float m[960], r[960], y16[160];
    for (int i = 0; i < 960; ++i) {
      m[i] = clip(mic[i]) * 32768.0f;
      r[i] = clip(ref[i]) * 32768.0f;
    }
    qorvak_aiot_test(e_, m, r, y16, nullptr);
    resampler_16_48_spx(e_, y16, out, 1);
    for (int i = 0; i < 480; ++i) out[i] *= 1.0f / 32768.0f;
  }

 private:
  static float clip(float x) { return x >= 1.0f ? 0.98f : x <= -1.0f ? -0.98f : x; }
  AiotHandle* e_ = nullptr;
};

}  // namespace qk::vox2test
