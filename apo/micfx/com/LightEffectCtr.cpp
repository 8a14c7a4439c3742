#include "LightEffectCtr.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "EngineServices.h"
#include "LogPrint.h"
#include "platform/files.h"
#include "platform/log_writer.h"
#include "platform/paths.h"

namespace micfx {

CLightEffectCtr::~CLightEffectCtr() {
  reports_.Stop();
  if (dump_) platform::logw::close(dump_);
}

void CLightEffectCtr::SetClient(std::shared_ptr<ServiceClient> client) {
  // Every lock hands the process's client again: the worker keeps running.
  if (client && client == client_ && reports_.Running()) return;
  // The worker reads the client: it is swapped while none runs.
  reports_.Stop();
  client_ = std::move(client);
  if (!client_) return;
  if (!reports_.Start([this](const Level& level, auto&) { client_->SetRMS(level.bits, "RMSLevel"); }))
    LogPrint("CLightEffectCtr", 4, 0, "cannot start the service worker: no level reaches the service");
}

void CLightEffectCtr::OpenDump() {
  if (dump_) return;
  dump_ = platform::open_nofollow(platform::native_path("C:/QorvakTest/lightCtr_output.pcm"), "ab",
                                 platform::kLogFileMode);
}

void CLightEffectCtr::Process(const float* samples, uint32_t frames, uint32_t channels, bool dump) {
  if (channels == 0 || !samples) frames = 0;
  if (dump && dump_) {
    // In pieces of the scratch: a buffer may hold more frames than it.
    for (uint32_t done = 0; done < frames;) {
      const uint32_t n = std::min(frames - done, kScratchSamples);
      for (uint32_t i = 0; i < n; ++i) scratch_[i] = samples[size_t(done + i) * channels];
      platform::logw::post(dump_, scratch_, n * sizeof(float));
      done += n;
    }
  }
  for (uint32_t i = 0; i < frames; ++i) {
    const float s = samples[size_t(i) * channels];
    ++frames_;
    energy_ += s * s;
  }
  // A level still waiting for the worker goes as soon as it is free.
  reports_.Flush();
  if (++buffers_ < kReportBuffers) return;
  if (frames_ > 0) energy_ = std::sqrt(energy_ / float(frames_));
  const float db = 20.0f * std::log10(std::max(energy_, 0.00001f));
  LogPrint("CLightEffectCtr", 9, 0, "RMS level = %.4f", double(db));
  Report(db);
  frames_ = 0;
  energy_ = 0.0f;
  buffers_ = 0;
}

void CLightEffectCtr::ResetRMSLevel() { Report(-100.0f); }

void CLightEffectCtr::Report(float db) {
  if (!client_) return;
  uint32_t bits = 0;
  std::memcpy(&bits, &db, sizeof bits);
  // Sent off the audio thread; a level that waits for the worker is
  // replaced by a later one.
  reports_.Post(Level{bits});
}

}  // namespace micfx
