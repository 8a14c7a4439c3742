// CWakeFxEFX: the APO on the capture endpoint of a keyword spotter in
// hardware. The driver's stream carries the primary microphone channels
// and, beside them, loopback channels; every buffer's microphones are
// raised by the configured gain, two microphones and the loopback go
// through the process's "kws_apo" task, and its two channels leave as the
// stream's primary channels.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "Dump.h"
#include "KwsEngine.h"
#include "WakeFxIds.h"
#include "WakeFxLog.h"
#include "platform/apo.h"
#include "platform/coreaudio.h"

namespace wakefx {

// The registration record every instance reports.
const APO_REG_PROPERTIES& WakeFxRegistration();

class CWakeFxEFX final
    : public platform::apo::BaseApo<CWakeFxEFX, IWakeFxEFX, IAudioSystemEffects2, IMMNotificationClient> {
  using Base = platform::apo::BaseApo<CWakeFxEFX, IWakeFxEFX, IAudioSystemEffects2, IMMNotificationClient>;

 public:
  // The fixed buffers: 10 ms at 16000 Hz, two channels.
  static constexpr uint32_t kMaxFrames = 160;
  static constexpr uint32_t kBufferSamples = 2 * kMaxFrames;

  CWakeFxEFX();
  ~CWakeFxEFX() override;

  // ---- IAudioProcessingObject ----
  HRESULT Initialize(uint32_t size, uint8_t* data) override;
  HRESULT IsInputFormatSupported(IAudioMediaType* opposite, IAudioMediaType* requested,
                                 IAudioMediaType** supported) override;
  HRESULT IsOutputFormatSupported(IAudioMediaType* opposite, IAudioMediaType* requested,
                                  IAudioMediaType** supported) override;
  HRESULT GetInputChannelCount(uint32_t* count) override;

  // ---- IAudioProcessingObjectConfiguration ----
  HRESULT LockForProcess(uint32_t num_inputs, APO_CONNECTION_DESCRIPTOR** inputs, uint32_t num_outputs,
                         APO_CONNECTION_DESCRIPTOR** outputs) override;
  HRESULT UnlockForProcess() override;

  // ---- IAudioProcessingObjectRT ----
  void APOProcess(uint32_t num_inputs, APO_CONNECTION_PROPERTY** inputs, uint32_t num_outputs,
                  APO_CONNECTION_PROPERTY** outputs) override;

  // ---- IAudioSystemEffects2 ----
  HRESULT GetEffectsList(GUID** ids, uint32_t* count, HANDLE event) override;

  // ---- IMMNotificationClient: nothing to do ----
  HRESULT OnDeviceStateChanged(const char*, DWORD) override { return S_OK; }
  HRESULT OnDeviceAdded(const char*) override { return S_OK; }
  HRESULT OnDeviceRemoved(const char*) override { return S_OK; }
  HRESULT OnDefaultDeviceChanged(EDataFlow, ERole, const char*) override { return S_OK; }
  HRESULT OnPropertyValueChanged(const char*, const PROPERTYKEY) override { return S_OK; }

  // For tests: what the object works with.
  const INTERLEAVED_AUDIO_FORMAT_INFORMATION& Layout() const { return m_layout; }
  double MicGain() const { return m_config.micGain; }
  uint32_t ProcessCount() const { return m_processCount; }
  bool DumpsOn() const { return m_dumpOn; }

 protected:
  HRESULT ValidateAndCacheConnectionInfo(uint32_t num_inputs, APO_CONNECTION_DESCRIPTOR** inputs,
                                         uint32_t num_outputs, APO_CONNECTION_DESCRIPTOR** outputs) override;

 private:
  HRESULT ReadLayout(const APOInitSystemEffects2& init);
  HRESULT CheckFormat(IAudioMediaType* opposite, IAudioMediaType* requested, IAudioMediaType** candidate);
  void ReleaseTask();
  uint32_t Tag() const { return LogTag(this); }
  uint32_t Channels() const { return m_layout.PrimaryChannelCount + m_layout.InterleavedChannelCount; }

  INTERLEAVED_AUDIO_FORMAT_INFORMATION m_layout{};
  GUID m_processingMode = AUDIO_SIGNALPROCESSINGMODE_DEFAULT;
  IPropertyStore* m_effectProperties = nullptr;
  IMMDeviceEnumerator* m_enumerator = nullptr;
  IMMNotificationClient* m_listener = nullptr;
  bool m_registered = false;
  bool m_initialized = false;  // set by a successful Initialize only
  HANDLE m_effectsChangedEvent = nullptr;
  std::mutex m_effectsLock;
  KwsConfig m_config;
  KwsNodes m_nodes;
  uint32_t m_outChannels = 0;
  uint32_t m_processCount = 0;
  bool m_holdsTask = false;
  bool m_dumpOn = false;
  std::unique_ptr<micfx::CDump> m_dump;
  float m_near[kBufferSamples] = {};
  float m_loopback[kBufferSamples] = {};
  float m_processed[kBufferSamples] = {};
};

}  // namespace wakefx
