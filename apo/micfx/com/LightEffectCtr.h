// CLightEffectCtr: the microphone level for the light effect. The leading
// capture APO feeds it every input buffer; every 10 buffers it reports the
// RMS of channel 0 in dB to the service as the status value "RMSLevel".
#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>

#include "ServiceRefresh.h"

namespace micfx {

class ServiceClient;

class CLightEffectCtr {
 public:
  static constexpr int kReportBuffers = 10;
  static constexpr uint32_t kScratchSamples = 960;

  CLightEffectCtr() = default;
  ~CLightEffectCtr();
  CLightEffectCtr(const CLightEffectCtr&) = delete;
  CLightEffectCtr& operator=(const CLightEffectCtr&) = delete;

  // The client the reports go through; taken at lock, off the real-time
  // thread, where the worker that sends them starts too.
  void SetClient(std::shared_ptr<ServiceClient> client);
  // Waits, off the audio thread, until no report is being sent.
  bool WaitReportsSent(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    return reports_.WaitIdle(timeout);
  }
  // Opens C:\QorvakTest\lightCtr_output.pcm for appending unless it is open;
  // called at lock while the dump switch is on, as the file is never opened
  // on the real-time thread.
  void OpenDump();
  // One input buffer of interleaved samples; with dump set, channel 0 is
  // appended to the dump as 32-bit floats.
  void Process(const float* samples, uint32_t frames, uint32_t channels, bool dump);
  // Reports -100 dB.
  void ResetRMSLevel();

 private:
  void Report(float db);

  int32_t buffers_ = 0;
  int32_t frames_ = 0;
  float energy_ = 0.0f;
  FILE* dump_ = nullptr;
  float scratch_[kScratchSamples] = {};
  std::shared_ptr<ServiceClient> client_;
  struct Level {
    uint32_t bits = 0;
  };
  // Last: stopped before the client it sends through.
  LatestReport<Level> reports_;
};

}  // namespace micfx
