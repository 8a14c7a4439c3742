// The S1M front end's record, for the engine's tests to look into; the
// engine itself uses the functions of blocks.h only.
#pragma once

#include <cstdint>

#include "blocks.h"
#include "znn/znn.h"

struct S1mState {
  znn_graph* graph;
  uint8_t* model_image;  // 32-byte aligned; the graph reads it in place
  size_t model_size;
  // Input port 0: per bin 1..160 the last five frames oldest first, each
  // (Re, Im, Re, Im) of the bin.
  float net_input[160][5][4];
  float net_input_b;  // input port 1, always 0
  float net_input_c;  // input port 2, always 0
  const float* mask_out;  // output port 0: per bin 1..160 two complex masks
  const float* gain_out;  // output port 1: one gain per frame
  QorvakFftSetup* fft;
  float history[qk::vc4::kFrame];
  float overlap[qk::vc4::kFrame];
  int32_t enabled;
  float mask_min;
  // Working memory of one frame.
  float frame[2 * qk::vc4::kFrame];
  float X[2 * qk::vc4::kBins];
};

namespace qk::vc4 {
// The fixed location searched after the given path.
inline constexpr const char* kS1mFixedModel = "D:\\qorvak\\src\\lib\\S1M\\QOR_NS_S1M_C.raw";
inline constexpr int kS1mLogBudget = 30;
}  // namespace qk::vc4
