// CQorvakSpkFx: the downlink APO on render endpoints. One instance serves
// one render stream of one endpoint in one signal-processing mode; while
// locked with a task it polls the service for the stream's mode on a
// thread of its own and runs buffers through the task when the answer
// allows it.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "DownlinkLog.h"
#include "Dump.h"
#include "SpkFxIds.h"
#include "platform/apo.h"
#include "platform/coreaudio.h"
#include "platform/ipc.h"

namespace spkfx {

// The registration record every instance reports.
const APO_REG_PROPERTIES& SpkFxRegistration();

class CQorvakSpkFx final
    : public platform::apo::BaseApo<CQorvakSpkFx, IQorvakSpkFx, IAudioSystemEffects3, IMMNotificationClient,
                                    IAudioProcessingObjectNotifications> {
  using Base = platform::apo::BaseApo<CQorvakSpkFx, IQorvakSpkFx, IAudioSystemEffects3, IMMNotificationClient,
                                      IAudioProcessingObjectNotifications>;

 public:
  // A text one thread replaces whole while others read it: both sides hold
  // a short lock for the pointer copy only, never while a text is made or
  // freed.
  class PublishedText {
   public:
    std::shared_ptr<const std::string> load() const {
      std::lock_guard<std::mutex> lock(mu_);
      return text_;
    }
    // The text it replaced.
    std::shared_ptr<const std::string> exchange(std::shared_ptr<const std::string> text) {
      std::lock_guard<std::mutex> lock(mu_);
      text_.swap(text);
      return text;
    }

   private:
    mutable std::mutex mu_;
    std::shared_ptr<const std::string> text_ = std::make_shared<const std::string>();
  };

  // What one locked stream shares with its polling thread and its
  // real-time path. The fixed fields are written before the thread starts;
  // mode and associatedProcess are replaced whole.
  struct RpcQueryContext {
    std::atomic<bool> stop{false};
    std::string processingMode;
    std::string endpoint;
    int32_t apoId = 0;
    PublishedText mode;
    PublishedText associatedProcess;
  };

  CQorvakSpkFx();
  ~CQorvakSpkFx() override;

  // ---- IAudioProcessingObject ----
  HRESULT Initialize(uint32_t size, uint8_t* data) override;
  HRESULT IsInputFormatSupported(IAudioMediaType* opposite, IAudioMediaType* requested,
                                 IAudioMediaType** supported) override;
  HRESULT IsOutputFormatSupported(IAudioMediaType* opposite, IAudioMediaType* requested,
                                  IAudioMediaType** supported) override;

  // ---- IAudioProcessingObjectRT ----
  void APOProcess(uint32_t num_inputs, APO_CONNECTION_PROPERTY** inputs, uint32_t num_outputs,
                  APO_CONNECTION_PROPERTY** outputs) override;

  // ---- IAudioProcessingObjectConfiguration ----
  HRESULT LockForProcess(uint32_t num_inputs, APO_CONNECTION_DESCRIPTOR** inputs, uint32_t num_outputs,
                         APO_CONNECTION_DESCRIPTOR** outputs) override;
  HRESULT UnlockForProcess() override;

  // ---- IMMNotificationClient: nothing to do ----
  HRESULT OnDeviceStateChanged(const char*, DWORD) override { return S_OK; }
  HRESULT OnDeviceAdded(const char*) override { return S_OK; }
  HRESULT OnDeviceRemoved(const char*) override { return S_OK; }
  HRESULT OnDefaultDeviceChanged(EDataFlow, ERole, const char*) override { return S_OK; }
  HRESULT OnPropertyValueChanged(const char*, const PROPERTYKEY) override { return S_OK; }

  // ---- IAudioProcessingObjectNotifications ----
  HRESULT GetApoNotificationRegistrationInfo(APO_NOTIFICATION_DESCRIPTOR** descriptors, DWORD* count) override;
  void HandleNotification(APO_NOTIFICATION* notification) override;

  // ---- IAudioSystemEffects2/3 ----
  HRESULT GetEffectsList(GUID** ids, uint32_t* count, HANDLE event) override;
  HRESULT GetControllableSystemEffectsList(AUDIO_SYSTEMEFFECT** effects, uint32_t* count, HANDLE event) override;
  HRESULT SetAudioSystemEffectState(GUID effect, AUDIO_SYSTEMEFFECT_STATE state) override;

  // For tests: what the stream runs with.
  const std::string& ModeName() const { return m_modeName; }
  const std::string& DumpTag() const { return m_dumpTag; }
  int SampleRate() const { return m_sampleRate; }
  bool RateForced() const { return m_rateForced; }
  void* Task() const { return m_task; }
  bool PollerRunning() const { return m_queryThread.joinable(); }

 protected:
  HRESULT ValidateAndCacheConnectionInfo(uint32_t num_inputs, APO_CONNECTION_DESCRIPTOR** inputs,
                                         uint32_t num_outputs, APO_CONNECTION_DESCRIPTOR** outputs) override;

 private:
  HRESULT AnswerFormat(IAudioMediaType* opposite, IAudioMediaType* requested, IAudioMediaType** supported,
                       bool log_suggestion);
  void LoadEngine();
  void RpcQueryThread();
  HRESULT ReplaceEffectsEvent(HANDLE event);
  uint32_t Ctx() const { return LogContext(this); }

  GUID m_AudioProcessingMode = AUDIO_SIGNALPROCESSINGMODE_DEFAULT;
  std::string m_processingModeText;
  std::string m_modeName;
  IMMDevice* m_device = nullptr;
  std::string m_deviceIdText;
  std::string m_dumpTag;
  std::shared_ptr<micfx::CDump> m_dump;
  uint32_t m_channelCount = 0;
  int32_t m_sampleRate = 0;
  bool m_rateForced = false;
  void* m_task = nullptr;
  bool m_async = false;
  // Set by a buffer that passed through after the task was fed: the next
  // processed buffer first clears what the task still holds.
  bool m_stale = false;
  bool m_fed = false;  // the task got audio since it last passed through
  int32_t m_apoId = 0;
  std::shared_ptr<RpcQueryContext> m_queryContext;
  std::unique_ptr<platform::ipc::Event> m_stopEvent;
  std::thread m_queryThread;
  uint32_t m_initSize = 0;
  IAudioProcessingObjectLoggingService* m_loggingService = nullptr;
  IPropertyStore* m_effectProperties = nullptr;
  IMMDeviceEnumerator* m_enumerator = nullptr;
  IMMNotificationClient* m_listener = nullptr;
  bool m_notificationsRegistered = false;
  AUDIO_SYSTEMEFFECT m_effectInfo{};
  HANDLE m_effectsChangedEvent = nullptr;
  std::mutex m_effectsLock;
  std::mutex m_connectionLock;
  int64_t m_counterFrequency = 0;
  int64_t m_createCounter = 0;
};

}  // namespace spkfx
