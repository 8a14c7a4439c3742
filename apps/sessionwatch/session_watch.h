// The session watcher's pieces: the per-endpoint session manager, the two
// notification objects it registers, and the texts the program reads (its
// link mask, an endpoint's link, a device-change message).
//
// Session notifications arrive on the audio system's threads and go
// straight to the app monitor state (app_monitor_state.h), whose lock
// serialises them; the main thread alone owns the managers.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/coreaudio.h"

namespace platform::ipc {
class Event;
}

namespace sessionwatch {

// The link mask argument: leading white space and a sign allowed, trailing
// characters ignored. Nothing when no digit comes first or the number
// leaves the int range.
std::optional<int> ParseLinkMask(const char* text);

// 0 render ("{0.0.0.00000000}" first), 1 capture ("{0.0.1.00000000}"),
// else 2 (logged "wrong endpoint format").
int LinkOf(const std::string& endpoint_id);

// A device-change message: {"deviceid": text, "state": number or bool}.
// Nothing for another text, a missing member or one of another type.
struct DeviceChange {
  std::string id;
  int state = 0;
};
std::optional<DeviceChange> ParseDeviceChange(const std::string& text);

// The executable name of a process, at most 255 units; empty when it is
// not running.
std::u16string ProcessNameOf(uint32_t pid);

// The text of a disconnect reason; empty for an unknown one.
const char* DisconnectReasonText(int reason);

// Seconds since 1970: the time a notification or an enumeration brings.
uint64_t EventTime();

// Handed every change of one session. It remembers the state it last
// handed to the app monitor state, starting with the one its session was
// first reported with, and hands over a state only when it differs.
class AudioSessionEvents final : public IAudioSessionEvents {
 public:
  static constexpr size_t kNameUnits = 127;
  AudioSessionEvents(std::string instance, std::u16string process_name, int link,
                     std::string endpoint, bool filter, int reported_state);

  // Reads the session's state once, after this object was registered on
  // control: a change made between the first report and the registration
  // has no notification of its own.
  void CatchUp(IAudioSessionControl2* control);

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT OnDisplayNameChanged(const char*, const GUID*) override { return E_NOTIMPL; }
  HRESULT OnIconPathChanged(const char*, const GUID*) override { return E_NOTIMPL; }
  HRESULT OnSimpleVolumeChanged(float, BOOL, const GUID*) override { return E_NOTIMPL; }
  HRESULT OnChannelVolumeChanged(DWORD, float[], DWORD, const GUID*) override { return E_NOTIMPL; }
  HRESULT OnGroupingParamChanged(const GUID*, const GUID*) override { return E_NOTIMPL; }
  HRESULT OnStateChanged(AudioSessionState state) override;
  HRESULT OnSessionDisconnected(AudioSessionDisconnectReason reason) override;

 private:
  ~AudioSessionEvents() = default;
  // Hands state over unless it is the one handed over last (always when
  // forced); logs the state line first when asked.
  void Report(int state, uint64_t time, bool log, bool force = false);

  std::atomic<long> refs_{1};
  std::string instance_;
  std::u16string process_name_;
  int link_;
  std::string endpoint_;
  bool filter_;
  // Serialises the notification threads with CatchUp, so the state read and
  // the state handed over stay in step.
  std::mutex lock_;
  int last_state_;
};

// Told of each session created on the endpoint later.
class AudioSessionNotification final : public IAudioSessionNotification {
 public:
  AudioSessionNotification(int link, std::string endpoint, bool filter);

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT OnSessionCreated(IAudioSessionControl* control) override;

 private:
  ~AudioSessionNotification();

  std::atomic<long> refs_{1};
  int link_;
  std::string endpoint_;
  bool filter_;
  std::mutex lock_;
  std::vector<std::pair<IAudioSessionControl2*, AudioSessionEvents*>> sessions_;
};

// Hands one session to the render update (link 0) or the capture update.
void UpdateSession(const std::string& instance, const std::u16string& process_name, int link,
                   int state, uint64_t time, const std::string& endpoint, bool filter);

// Watches the sessions of one endpoint from StartMonitor to its
// destruction.
class AudioSessionManager {
 public:
  // Makes the device enumerator (the system's by default).
  using EnumeratorFactory = std::function<HRESULT(IMMDeviceEnumerator**)>;

  // stop: the event that ends a retried device look-up (may be null).
  AudioSessionManager(std::string endpoint_id, bool filter, platform::ipc::Event* stop = nullptr,
                      EnumeratorFactory factory = {});
  ~AudioSessionManager();
  AudioSessionManager(const AudioSessionManager&) = delete;
  AudioSessionManager& operator=(const AudioSessionManager&) = delete;

  HRESULT StartMonitor();
  const std::string& endpoint_id() const { return endpoint_; }
  int link() const { return link_; }
  bool filter() const { return filter_; }
  // Sessions registered by StartMonitor.
  size_t session_count() const { return sessions_.size(); }

 private:
  HRESULT StartMonitorSteps();
  uint32_t tag() const { return uint32_t(reinterpret_cast<uintptr_t>(this)); }

  std::string endpoint_;
  int link_;
  bool filter_;
  platform::ipc::Event* stop_;
  EnumeratorFactory factory_;
  IMMDeviceEnumerator* enumerator_ = nullptr;
  IMMDevice* device_ = nullptr;
  IAudioSessionManager2* session_manager_ = nullptr;
  IAudioSessionEnumerator* session_enumerator_ = nullptr;
  AudioSessionNotification* session_notification_ = nullptr;
  bool notification_registered_ = false;
  std::vector<std::pair<IAudioSessionControl2*, AudioSessionEvents*>> sessions_;
};

}  // namespace sessionwatch
