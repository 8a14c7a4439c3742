// The service's listener for audio endpoint notifications: keeps the
// external-headset record and the plug table, reports endpoints to the
// service object, publishes state changes to the user-session programs and
// runs one device-change task per notification on a thread of its own
// (classification, plug state, the 3.5 mm headset toast, the Bluetooth APO
// driver install and the audio-enhancement values of Bluetooth
// microphones).
//
// Also the APO driver-package checks and install through pnputil. pnputil
// is the program QORVAK_PNPUTIL names (unset: the program is missing); it is
// started from an argument vector, never through a shell.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ServiceContext.h"
#include "common/helpers.h"
#include "platform/ipc.h"
#include "platform/machine.h"

// Kinds of a device-change task.
constexpr int32_t kTaskStateChanged = 1;
constexpr int32_t kTaskDefaultChanged = 3;
constexpr int32_t kTaskEnhancementChanged = 4;

// What one notification hands to one device-change thread.
struct DeviceChangeTask {
  std::string endpoint;
  int32_t data_flow = 0;  // 0 render, 1 capture (kind 3)
  int32_t role = 0;       // 0 console, 1 multimedia, 2 communications (kind 3)
  int32_t kind = 0;
  uint32_t new_state = 0;  // device-state bits (kind 1)
};

// (endpoint id, data flow 0 render / 1 capture, device type; 255 when the
// endpoint could not be classified).
using DeviceStateCallback = std::function<void(std::string, int, QORVAK::DeviceType)>;

// The user-session programs the tasks start.
struct DeviceLayerPrograms {
  // qorvak_herald.exe with a toast kind and the launch token; not waited for.
  std::function<void(const std::string& kind)> show_toast;
  // qorvak_hivetool.exe writing one DWORD under a full key path; its output.
  std::function<std::string(const std::string& key, const std::string& name, uint32_t value)>
      write_dword;
};
// Both through CreateProcessFromService (the capturing form for the hivetool).
DeviceLayerPrograms DefaultDeviceLayerPrograms();

// Effect-property key of a capture endpoint GUID ("{...}").
std::string FxPropertiesKey(const std::string& endpoint_guid);
// The "{GUID}" part of an endpoint id; empty when the id has none.
std::string EndpointGuid(const std::string& endpoint);

class AudioDeviceMonitor : public platform::machine::NotificationClient {
 public:
  // status and lock: the service's headset record and the one device-layer
  // lock that guards it and the plug table.
  // programs: what the tasks start (set here, before any notification).
  AudioDeviceMonitor(HeadsetStatus* status, std::mutex* lock, DeviceStateCallback callback,
                     DeviceLayerPrograms programs = DefaultDeviceLayerPrograms());
  // Withdraws the registration, stops the running tasks at their next wait
  // and waits for them.
  ~AudioDeviceMonitor() override;
  AudioDeviceMonitor(const AudioDeviceMonitor&) = delete;
  AudioDeviceMonitor& operator=(const AudioDeviceMonitor&) = delete;

  // The service's stop event (manual reset): ends every waiting loop.
  void SetStopEvent(platform::ipc::Event* stop) { stop_ = stop; }

  // Runs Start once on a detached thread.
  void StartMonitor();
  // One enumeration of the capture, then the render endpoints. 0, or the
  // failure of the step that ended it.
  int32_t Start();

  void OnDeviceStateChanged(const char* id, uint32_t new_state) override;
  void OnDeviceAdded(const char* id) override;
  void OnDeviceRemoved(const char* id) override;
  void OnDefaultDeviceChanged(int flow, int role, const char* id) override;
  void OnPropertyValueChanged(const char* id, const char* key) override;

  // The work of one notification, on the calling thread.
  void process_device_changed(std::unique_ptr<DeviceChangeTask> task);

  // True once no task runs (within timeout_ms).
  bool WaitIdle(int timeout_ms);
  // The plug state of an endpoint: "active", "inactive", or empty.
  std::string PlugState(const std::string& endpoint);

 private:
  void spawn(std::unique_ptr<DeviceChangeTask> task);
  bool stopping();
  // Waits ms or until a stop; true when stopping.
  bool pause(int ms);
  void set_plug(const std::string& endpoint, const char* state);
  void recompute_headset_locked();
  void plug_step(const DeviceChangeTask& task, int flow, uint32_t type);
  void default_step(const DeviceChangeTask& task, uint32_t type);
  void wait_for_hardware_id(const std::string& endpoint, const char* warning);
  void install_stage(const std::string& endpoint);
  void enhancement_stage();

  HeadsetStatus* status_;
  std::mutex* lock_;
  DeviceStateCallback callback_;
  DeviceLayerPrograms programs_;
  platform::ipc::Event* stop_ = nullptr;
  std::unique_ptr<platform::ipc::Event> halt_;
  bool registered_ = false;

  // Under *lock_.
  std::map<std::string, std::string> plug_states_;

  std::mutex bt_install_mutex_;
  std::set<std::string> bt_installed_endpoints_;

  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  int running_ = 0;
};

// ---- APO driver packages

// Runs a command (argument vector; "pnputil" is the configured program)
// and appends its output. False when it cannot be started.
bool ExecuteCommandV2(const std::vector<std::string>& command, std::string& output);
// pnputil /add-driver <path> /install; true when two output lines hold "1".
bool install_driver(const std::string& path);
// pnputil /enum-drivers lists the (lower-case) file name.
bool is_driver_installed(const std::string& name);
// A present device carries a hardware id containing the fragment.
bool is_apo_commpoent_added(const std::wstring& fragment);
// The endpoint's effect properties are set up for the APO class id.
bool is_apo_interface_added(const std::wstring& endpoint_guid, const std::wstring& clsid,
                            bool skip_clsid);
// Some inf2install entry names the Bluetooth APO package.
bool get_bt_inf_path();
// Every inf2install entry names an existing file.
bool is_inf_path_valid();
