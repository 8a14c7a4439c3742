// The engine's settings when the task finds no configuration file: the
// task applies them, and its tests and benchmark drive the engine alike.
#pragma once

#include "qorvak_voxcore2.h"

namespace qk::vc2 {

// Resets the engine, sets the task's defaults and configures it.
inline void configure_task_defaults(AiotHandle* e) {
  qorvak_aiot_reset(e);
  e->bf_alpha = 0.9998f;
  e->bf_gamma = 0.2f;
  e->ffns_en = 1;
  e->mask_min = 0.5f;
  e->agc_en = 1;
  e->agc_maxgain = 3.0f;
  e->eq_en = 0;
  e->aecnlp_en = 1;
  e->aec_en = 1;
  e->residualecho_min = 0.5f;
  qorvak_aiot_config(e);
}

}  // namespace qk::vc2
