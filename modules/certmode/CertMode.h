// qorvak_certmode: the conferencing-certification test mode. Four inputs
// (the reference, the echo canceller's linear and suppressed outputs, the
// noise suppressor's output); each 10 ms frame at 48 kHz runs the
// certification post filter on the first channels and stores its one
// channel on every microphone channel as "output".
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "FrameBuffer.h"
#include "ModuleConfig.h"
#include "TestMode.h"
#include "Utils.h"

namespace qk::certmode {

inline constexpr const char* kLibrary = "qorvak_certmode";
inline constexpr int kInputs = 4;
inline constexpr int kDumps = 5;

// The module's parameters (the member named after the module; no fallback).
struct PfModuleParams {
  float alpha_np = 0.85f;
  float psdth_L = 1.05f;
  uint8_t testMode = 1;
};

class CertMode {
 public:
  explicit CertMode(const ModuleConfig& config);
  ~CertMode();
  CertMode(const CertMode&) = delete;
  CertMode& operator=(const CertMode&) = delete;

  void run(FrameBuffer** fb, uint32_t frame_index);

  const PfModuleParams& params() const { return params_; }
  bool format_ok() const { return format_ok_; }
  // True when frames run the post filter (format, inputs and state usable).
  bool filtering() const { return filtering_; }
  const TestModeState* pf_state() const { return pf_state_; }

 private:
  void frame_routine();
  void pass_through();

  ModuleConfig config_;
  TestModeState* pf_state_ = nullptr;
  bool format_ok_ = false;
  std::vector<float> ref_frame_, line_frame_, nlp_frame_, ns_frame_;
  PfModuleParams params_;
  std::vector<float> out_frame_;
  FILE* dumps_[kDumps] = {};
  bool dump_on_ = false;
  bool elapse_on_ = false;

  bool four_inputs_ = false;  // the entry declares exactly four inputs
  bool filtering_ = false;
  int mics_ = 0, refs_ = 0, frame_ = 0;
  int len_[kInputs] = {};      // samples per channel of each declared input
  bool loadable_[kInputs] = {};  // declared, float data, with channels to load
};

}  // namespace qk::certmode
