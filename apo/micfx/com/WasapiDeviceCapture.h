// A second microphone beside the APO's own endpoint: the first active
// capture endpoint the service calls "unknown" (the internal microphones)
// and supports, recorded as a shared-mode Speech/RAW stream on a thread of
// its own and handed to the engine's mix input. While it records, that
// endpoint's own uplink enhancement is switched off through the service;
// the saved setting is given back when the capture stops or is released.
#pragma once
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "EngineServices.h"
#include "platform/wasapi.h"

namespace micfx {

class WasapiDeviceCapture final : public LoopbackDeviceCapture {
 public:
  static constexpr uint32_t kPacketSamples = 7680;

  // client: the service the device type, support and enhancement setting
  // are asked of; coefficient: dB of gain per dB the device's volume is
  // below its level at set-up.
  WasapiDeviceCapture(std::shared_ptr<ServiceClient> client, float coefficient);
  ~WasapiDeviceCapture() override;
  WasapiDeviceCapture(const WasapiDeviceCapture&) = delete;
  WasapiDeviceCapture& operator=(const WasapiDeviceCapture&) = delete;

  // -1 when no endpoint qualifies; a failed step's code otherwise. Only a
  // 32-bit float mix format is taken (AUDCLNT_E_UNSUPPORTED_FORMAT).
  int32_t InitCapture() override;
  std::string EndpointId() const override { return m_endpointId; }
  int32_t Channels() const override { return m_channels; }
  int32_t SampleRate() const override { return m_sampleRate; }
  void StartCaptureThread(AudioProcessEngine* engine) override;
  void StopCaptureThread() override;
  void Wake() override;
  void Release() override;
  void DisableUplinkEnhancement() override;
  void ClearEnhancementFlag() override;

 private:
  void ThreadProc(AudioProcessEngine* sink);
  // Starts the client unless it runs; false when that failed.
  bool StartClient();
  void Drain(AudioProcessEngine* sink, uint32_t pass, bool& first);
  void ReleaseInterfaces();

  std::shared_ptr<ServiceClient> m_client;
  float m_coefficient;

  IMMDeviceEnumerator* m_enumerator = nullptr;
  IMMDevice* m_device = nullptr;
  IAudioClient2* m_audioClient = nullptr;
  IAudioCaptureClient* m_captureClient = nullptr;
  IAudioEndpointVolume* m_volume = nullptr;
  float m_referenceLevelDb = 0.0f;
  int32_t m_channels = 2;
  int32_t m_sampleRate = 48000;

  std::thread m_thread;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_wake = false;
  std::atomic<bool> m_stop{false};

  std::string m_endpointId;
  int32_t m_savedEnhancement = 1;
  // Set from StartCaptureThread until StopCaptureThread (also when the
  // client failed to start), so a stop right after a start always finds it.
  std::atomic<bool> m_started{false};
  bool m_clientRunning = false;
  bool m_enhancementOff = false;

  std::array<float, kPacketSamples> m_packet{};
};

}  // namespace micfx
