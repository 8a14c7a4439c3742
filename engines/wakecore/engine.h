// The keyword engine's private state and its frame pipeline.
#pragma once

#include <cstdint>

#include "aec_nlp.h"
#include "blocks.h"
#include "qk_output_guard.h"
#include "qorvak_wakecore.h"

struct WakeAiotState {
  int64_t frame_index;
  MdfEchoState* aec;
  AecNlpState* aec_nlp;  // the second frame path's canceller
  BssState* bss;
  BeamState* beam;
  AgcState* agc;
  CnsState* cns[3];  // #1 and #2 measure the separated sources, #3 the output path
  float far_level;
  int32_t far_active_frames;
  int32_t bss_write_pos;
  int32_t bss_read_pos;
  float bss_history[2][qk::wake::kBssBlock];
  float bss_output[2][qk::wake::kBssBlock];
  float bss_spec[2][qk::wake::kBssBins * 2];
  float band_energy[2];
  int32_t locked_channel;
  // The output stage: the gain control never lifts what came in, and
  // nothing leaves beyond full scale.
  qk::dsp::GainGuard out_guard;
  // Working memory of one frame.
  float mic[2][qk::wake::kFrame];
  float ref[2][qk::wake::kFrame];
  float linear[2][qk::wake::kFrame];
  float echo_free[2][qk::wake::kFrame];
  float gains[qk::wake::kBins];
  float candidate[qk::wake::kFrame];
  float cns_out[qk::wake::kFrame];
  float spec_masked[qk::wake::kBins * 2];
  float spec_floored[qk::wake::kBins * 2];
  float spec_agc[qk::wake::kBins * 2];
  float mask[qk::wake::kBins];
  float psd[qk::wake::kBins];
  float synth[qk::wake::kFrame];
  float beam_spec[qk::wake::kBins * 2];
  float beam_out[qk::wake::kFrame];
};

namespace qk::wake {

inline constexpr float kFarActiveLevel = 2000.0f;
inline constexpr int kFarHoldFrames = 100;   // far-end frames that keep microphone 0 on
inline constexpr int kDecisionCount = 1;     // counts up to this decide the channel
inline constexpr int kAccumulateCount = 400; // counts up to this gather band energy
inline constexpr int kStartupCount = 60;     // counts up to this attenuate a loud far end

// The engine's defaults of the configuration fields.
void write_defaults(AiotHandle* aiot);

}  // namespace qk::wake
