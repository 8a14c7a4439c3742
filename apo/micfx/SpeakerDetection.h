// The speaker counter of the internal microphones: feeds 10 ms blocks to
// the speaker-count library found beside the capture APO (qorvak_spkcount)
// and reports each new count to the service as "uplink__douletalk_status".
// Runs on the real-time thread, its service requests on a worker; log tag
// "Detection".
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "EngineServices.h"
#include "ServiceRefresh.h"

namespace micfx {

// The library's calls, bound by name.
extern "C" {
using DistinInitFn = void* (*)(float distance);
using DistinConfigFn = int (*)(void* handle);
using DistinResetFn = void (*)(void* handle);
using DistinFreeFn = void (*)(void* handle);
using DistinProcessFn = void (*)(void* handle, float* block, int32_t* result);
}

class SpeakerCountDetector : public CSpeakerDetection {
 public:
  // The block the detector takes: 480 frames of two channels, as two planes.
  static constexpr int32_t kBlockSamples = 960;
  // How often the switch is read, in calls.
  static constexpr int32_t kSwitchPeriod = 200;

  // folder: where the library is looked for ("qorvak_spkcount.so").
  SpeakerCountDetector(int32_t sampleRate, int32_t channels, float distanceM, int32_t staTime,
                       std::string endpointId, const std::string& folder,
                       std::shared_ptr<ServiceClient> client);
  ~SpeakerCountDetector() override;
  SpeakerCountDetector(const SpeakerCountDetector&) = delete;
  SpeakerCountDetector& operator=(const SpeakerCountDetector&) = delete;

  void Process(const float* samples, int32_t count) override;

  bool Ready() const { return m_ready; }
  // Waits, off the audio thread, until the worker has no query out.
  bool WaitServiceIdle(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    return m_service.WaitIdle(timeout);
  }
  const std::string& LibraryPath() const { return m_libraryPath; }

 private:
  void Init(const std::string& folder);
  // The switch read and the count report, as the worker makes them.
  struct DetectionQuery {
    bool readSwitch = false;
    bool report = false;
    int32_t count = 0;
  };
  struct DetectionAnswer {
    bool switchRead = false;
    int32_t open = 0;
  };
  void AskService(const DetectionQuery& query, DetectionAnswer& answer);

  std::string m_libraryPath;
  int32_t m_sampleRate;
  int32_t m_channels;
  float m_distance;
  int32_t m_staTime;
  std::string m_endpointId;
  // The service's value names, made once: a text made per call would
  // allocate on the real-time thread.
  const std::string m_switchName = "uplink__douletalk_switch";
  const std::string m_statusName = "uplink__douletalk_status";
  const std::string m_noEndpoint;
  int32_t m_lastReported = INT32_MAX;
  int32_t m_current = INT32_MIN;
  int32_t m_bOpen = 0;
  int32_t m_calls = 0;
  void* m_library = nullptr;
  void* m_handle = nullptr;
  DistinInitFn m_init = nullptr;
  DistinConfigFn m_config = nullptr;
  DistinResetFn m_reset = nullptr;
  DistinFreeFn m_free = nullptr;
  DistinProcessFn m_process = nullptr;
  bool m_ready = false;
  std::shared_ptr<ServiceClient> m_client;
  PendingQuery<DetectionQuery> m_pending;
  // Last: stopped before the members its requests use.
  ServiceWorker<DetectionQuery, DetectionAnswer> m_service;
};

}  // namespace micfx
