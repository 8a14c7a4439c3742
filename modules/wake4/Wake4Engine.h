// The outside four-microphone keyword engine as qorvak_wake4 uses it: its
// record and its four calls.
#pragma once

#include <cstdint>

namespace qk::wake4 {

// The engine's record as the module writes it (natural alignment).
struct Wake4Aiot {
  void* state;
  uint8_t aec_en;
  uint8_t aecnlp_en;
  float aec_alpha_dtd;
  uint8_t bf_en;
  float bf_alpha_nn;
  uint8_t fns_en;
  float mask_min;
  uint8_t agc_en;
  float agc_maxgain;
};

// The engine's four calls.
struct EngineApi {
  Wake4Aiot* (*init)();
  void (*config)(Wake4Aiot* aiot);
  int (*test)(Wake4Aiot* aiot, const float* in, int len, float* out, int layout, int kws_frame_count);
  void (*free)(Wake4Aiot* aiot);
};

}  // namespace qk::wake4
