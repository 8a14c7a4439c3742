// CAPOAssistant: the logic of one capture APO instance. The COM class
// embeds one and forwards to it after the framework's own checks.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DeviceMonitor.h"
#include "LightEffectCtr.h"
#include "StreamChores.h"
#include "platform/apo.h"

namespace micfx {

class AudioProcessEngine;

// What the shell keeps of the configuration for its own use; taken at each
// lock so the real-time path reads its own copy.
struct ShellConfig {
  bool zero_output = false;  // kept when the connection type has no entry
  bool enable_take_photo = false;
  int32_t photo_interval = 4;
  bool light_ctr = false;
  bool light_ctr_dump = false;
};

class CSharedMemoryMgr;

// The camera's photo record: status, a word nobody reads, the frame index,
// then the grey mouth image.
inline constexpr size_t kPhotoRecordBytes = 49164;
inline constexpr size_t kPhotoBytes = 49152;
inline constexpr size_t kPhotoOffset = 12;
inline constexpr const char* kPhotoFrameName = "Global\\QorvakPhotoFrame";

// Process-wide default capture endpoint id, under its own mutex.
void SetDefaultCaptureDeviceId(const std::string& id);
std::string DefaultCaptureDeviceId();

// Whether this process holds C:/QorvakTest/HowlingDetect.log open.
bool HowlingDetectLogOpen();

class CAPOAssistant : public DeviceMonitor {
 public:
  CAPOAssistant();
  ~CAPOAssistant();
  CAPOAssistant(const CAPOAssistant&) = delete;
  CAPOAssistant& operator=(const CAPOAssistant&) = delete;

  HRESULT Initialize(uint32_t size, uint8_t* data);
  HRESULT LockForProcess(uint32_t num_inputs, APO_CONNECTION_DESCRIPTOR** inputs, uint32_t num_outputs,
                         APO_CONNECTION_DESCRIPTOR** outputs);
  HRESULT UnlockForProcess();
  void APOProcess(uint32_t num_inputs, APO_CONNECTION_PROPERTY** inputs, uint32_t num_outputs,
                  APO_CONNECTION_PROPERTY** outputs);
  HRESULT GetLatency(HNSTIME* latency);

  // The system effects and their change event.
  HRESULT GetEffectsList(GUID** ids, uint32_t* count, HANDLE event);
  HRESULT GetControllableSystemEffectsList(AUDIO_SYSTEMEFFECT** effects, uint32_t* count, HANDLE event);
  HRESULT SetAudioSystemEffectState(GUID id, AUDIO_SYSTEMEFFECT_STATE state);

  // Endpoint notifications: the APO path (80-byte block) and the
  // enumerator's path (the older blocks).
  HRESULT GetApoNotificationRegistrationInfo(APO_NOTIFICATION_DESCRIPTOR** descriptors, DWORD* count);
  void HandleNotification(APO_NOTIFICATION* notification);
  HRESULT OnDeviceStateChanged(const char* id, DWORD state);
  HRESULT OnDeviceAdded(const char* id);
  HRESULT OnDeviceRemoved(const char* id);
  HRESULT OnDefaultDeviceChanged(EDataFlow flow, ERole role, const char* id);
  HRESULT OnPropertyValueChanged(const char* id, const PROPERTYKEY key);

  // The instance list: the level is computed once, after Initialize.
  void UpdateLevel();
  int32_t Level() const { return level_; }
  // The raw engine's wish to be in the list (true) or out of it (false), on
  // the stream's real-time thread with every buffer: nothing while the list
  // agrees; a change is handed to the instance's worker.
  int HandleLevelChanged(void* rejoin);
  bool Leader() const { return leader_.load(std::memory_order_relaxed); }

  // The echo reference (auxiliary input).
  HRESULT AddAuxiliaryInput(DWORD input_id, uint32_t size, uint8_t* data, APO_CONNECTION_DESCRIPTOR* connection);
  HRESULT RemoveAuxiliaryInput(DWORD input_id);
  HRESULT IsInputFormatSupported(IAudioMediaType* requested, IAudioMediaType** supported);
  void AcceptInput(DWORD input_id, const APO_CONNECTION_PROPERTY* reference);
  HRESULT GetDesiredReferenceStreamProperties(APO_REFERENCE_STREAM_PROPERTIES* props);
  uint32_t ReferChannels() const { return refer_channels_; }
  IMMDevice* ReferenceDevice() const { return reference_device_; }

  int QueryDefaultDevice();
  int DynamicQuaryProcessStatus(int* is_default);
  HRESULT ProprietaryCommunicationWithDriver(const APOInitSystemEffects2* block);
  void InitLog();
  // Engine callbacks: the dump switches; *enabled is left alone when neither
  // switch exists. Always 0.
  int IsUplinkDumpEnabled(void* enabled);
  int IsSpeechDumpEnabled(void* enabled);

  void SetLogTag(const char* tag);
  const char* LogTag() const { return tag_; }
  uint32_t InitBlockSize() const { return init_size_; }
  const GUID& ProcessingMode() const { return mode_; }
  bool EnableSwapMFX() const { return enable_swap_mfx_ != 0; }
  IMMDevice* CaptureDevice() const { return capture_device_; }
  const std::string& CaptureDeviceId() const { return capture_device_id_; }
  const std::string& ConnectionType() const { return connection_type_; }
  bool ZeroOutput() const { return shell_config_.zero_output; }
  int32_t ModeIndex() const { return mode_index_; }
  const std::shared_ptr<AudioProcessEngine>& Engine() const { return engine_; }

  // Held for the COM class's notification registration.
  IMMDeviceEnumerator* device_enumerator_ = nullptr;

 private:
  friend struct CAPOAssistantTesting;
  void ReadEnableSwapMFX();
  void ReleaseAll();
  // The reference format rule: 32-bit float, 48000 Hz, 1 to 16 channels.
  HRESULT CheckReferenceFormat(IAudioMediaType* format, bool* accepted);
  // Binds the engine library and makes the stream's engine (none for a mode
  // without one); false when the library cannot be bound or an engine
  // exists already.
  bool LoadEngine();
  // The instance list of the process. From the lock and unlock (and the
  // destructor) the engine is told its own role at once; from the worker,
  // while the stream runs, it is posted to the stream's thread like any
  // other role change. Either way the engine hears of it outside the
  // list's lock.
  void InsertAPO(bool streaming = false);
  void RemoveAPO(bool streaming = false);
  static std::vector<CAPOAssistant*> ListedInstances();
  // The list lock taken on this thread so far, and how often it was held by
  // another thread when asked for (tests).
  struct ListLockCount {
    uint64_t taken = 0;
    uint64_t waited = 0;
  };
  static ListLockCount ListLocksOnThisThread();
  // The list lock held by the caller (tests: a thread that holds it long).
  static std::unique_lock<std::mutex> HoldListLock();
  // The worker's chores, on its own thread.
  void DoChores(uint32_t chores);
  void StartChores();
  // The photo record is made again off the real-time thread after a
  // failure met on it.
  void AskPhotoReopen();
  void ReopenPhoto();
  // Sends Notify type to the engine, or logs that there is none.
  void NotifyEngine(int32_t type);
  // Another instance's list change that makes this one lead (3) or follow
  // (4): kept here and taken by this stream's own thread before its next
  // buffer, since the engine's role and mode belong to that thread. A later
  // post replaces one not yet taken.
  void PostRole(int32_t type) { posted_role_.store(type, std::memory_order_release); }
  void TakePostedRole();
  // Whether an engine is bound; logs when none is.
  bool HasEngine() const;
  // The photo channel and buffer at the first lock with photos enabled,
  // then the record's first copy.
  void SetUpPhoto();
  // Every photo_interval buffers on the real-time thread.
  void RefreshPhoto();
  void FillEffects();

  HANDLE effects_event_ = nullptr;
  GUID mode_ = AUDIO_SIGNALPROCESSINGMODE_DEFAULT;
  int32_t enable_swap_mfx_ = 0;
  char tag_[32] = "CAPOAssistant";
  // This instance feeds the light-effect meter; set by the instance list,
  // read by the real-time thread.
  std::atomic<bool> leader_{false};
  std::atomic<int32_t> posted_role_{0};
  // In the process's list; written under its lock, read by the real-time
  // thread without it.
  std::atomic<bool> listed_{false};
  // Real-time thread only (reset by the lock): the membership last handed
  // to the worker (-1 none), whether the missing worker was logged, and
  // whether the photo record's reopening was asked since the last good use.
  int8_t membership_posted_ = -1;
  bool chores_missing_logged_ = false;
  bool photo_reopen_asked_ = false;
  AUDIO_SYSTEMEFFECT effects_[3] = {};
  std::string capture_device_id_;
  int32_t level_ = 2;
  std::shared_ptr<AudioProcessEngine> engine_;
  // Whether engine_ is set, for the notification threads, which must not
  // read the pointer while a lock or unlock changes it.
  std::atomic<bool> has_engine_{false};
  CLightEffectCtr light_;
  IAudioProcessingObjectLoggingService* apo_logger_ = nullptr;
  uint32_t input_channels_ = 0;
  uint32_t output_channels_ = 0;
  uint32_t sample_rate_ = 0;
  uint32_t refer_channels_ = 2;
  int32_t engine_async_ = 0;
  uint32_t init_size_ = 0;
  IPropertyStore* fx_store_ = nullptr;
  IMMDevice* capture_device_ = nullptr;
  IMMDevice* reference_device_ = nullptr;
  std::mutex effects_lock_;
  // The input handed to the engine, which may process it in place.
  float near_[3841] = {};
  bool log_on_ = false;
  int32_t mode_index_ = 0;
  std::string connection_type_ = "unknown";
  ShellConfig shell_config_;
  // The engine library was bound; stays set for the instance's life.
  bool delay_load_ = false;
  // Shared with the engine's real-time thread without a lock (a byte and a
  // float): the algorithm must stop setting the render volume; the render
  // level in dB it set last.
  bool stop_alg_volume_ = false;
  float alg_render_level_ = 0.0f;
  // The photo channel and what the real-time path keeps of it; all survive
  // unlocks.
  std::shared_ptr<CSharedMemoryMgr> photo_channel_;
  std::unique_ptr<uint8_t[]> photo_;
  int32_t photo_counter_ = 0;
  uint32_t last_camera_index_ = 0;
  int32_t camera_index_errors_ = 0;
  // Runs between each lock and unlock; stopped before what it uses goes.
  StreamChores chores_;
};

}  // namespace micfx
