// The public fields the engine's tests and benchmark set before config:
// one place, so they all run the engine the same way unless they say
// otherwise.
#pragma once

#include <cstdint>

#include "qorvak_voxcore2.h"

namespace qk::vc2test {

struct Fields {
  float bf_alpha = 0.999f;
  uint8_t ffns_en = 1;
  uint8_t agc_en = 1;
  uint8_t eq_en = 1;
  uint8_t aecnlp_en = 1;
};

inline void set_fields(AiotHandle* e, const Fields& f = {}) {
  e->bf_alpha = f.bf_alpha;
  e->bf_gamma = 0.8f;
  e->ffns_en = f.ffns_en;
  e->mask_min = 0.5f;
  e->agc_en = f.agc_en;
  e->agc_maxgain = 6.0f;
  e->eq_en = f.eq_en;
  e->aecnlp_en = f.aecnlp_en;
  e->aec_en = 1;
  e->residualecho_min = 0.5f;
}

}  // namespace qk::vc2test
