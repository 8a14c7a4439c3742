/*
 * Turns audio endpoint notifications into updates of the shared headset status, and prepares
 * Bluetooth microphones by installing driver packages and setting their enhancement values in the
 * registry. State, default-device and enhancement notifications are packed into a task that runs
 * on its own detached thread, so the notifying thread is not held up by retries or installs. The
 * task looks the endpoint up, classifies it, tells the callback and then runs the step for its
 * kind. The status and the plug states are guarded by the caller's mutex, the count of running
 * tasks by tasks_mu_. Destruction unregisters first, then signals the tasks and waits for them.
 */
#include "audio_device_monitor.h"

#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "Config.h"
#include "ProcessHelper.h"
#include "RegistryHelper.h"
#include "RpcServer.h"
#include "audio_device_utils.h"
#include "btutils.h"
#include "common/launch_token.h"
#include "shared_state.h"
#include "logging/logging.h"
#include "platform/paths.h"

namespace {

namespace pm = platform::machine;
namespace adu = audio_device_utils;

// One log tag for all steps of a task, whichever method they are in.
constexpr const char* kSrc = "AudioDeviceMonitor::process_device_changed";
constexpr uint32_t kStateActive = 1;
// Start value for a type before classification. It differs from 0, the type that the status code
// treats as not being a headset.
constexpr uint32_t kUnclassified = 255;
// A device that is not there yet, a hardware id not readable yet, a failed
// registry-utility run: tried again this many times.
constexpr int kRetries = 10;
// An endpoint that never classifies ends its task after this many tries.
constexpr int kClassifyTries = 10;
// Registry value that enhancement_stage writes for supported devices; where it exists, the
// endpoint is not checked again.
constexpr const char* kCheckedMarker = "{1D8891A5-8B7D-4C04-96E1-BC56B321E76F}";
constexpr const char* kDisableSysFxValue = "{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},5";
// Covers capture endpoints only and ends in a backslash, so the GUID can be appended directly.
constexpr const char* kFxPrefix =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Capture\\";

// Knows the single state bits only; a combination such as 9 gives the question marks.
const char* state_name(uint32_t state) {
  switch (state) {
    case 1: return "ACTIVE";
    case 2: return "DISABLED";
    case 4: return "NOTPRESENT";
    case 8: return "UNPLUGGED";
    default: return "?????";
  }
}

// The registry tool's output is compared with the bare word, so "success\r\n" has to become
// "success" first.
std::string trim_line_end(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Data flow of an endpoint id: 0 render, 1 capture, 2 neither.
int flow_of(const std::string& id) {
  // The id's prefix alone decides, so this works without asking the device.
  if (id.rfind("{0.0.0.00000000}", 0) == 0) return 0;
  if (id.rfind("{0.0.1.00000000}", 0) == 0) return 1;
  return 2;
}

bool classify(const std::string& id, uint32_t& type) { return adu::get_device_type(id, type); }

// The configuration asks for device-state publishing.
bool publish_wanted() {
  Config* config = Config::instance();
  if (!config) return false;
  // Held until the function returns, because the flags and both tables are read under it.
  auto lk = Config::lock_members();
  if (config->enable_downlink_monitor || config->enable_apo_notification) return true;
  // Uses find instead of operator[], so asking for a missing device type adds no empty entry to
  // the configuration.
  auto has = [](const std::map<std::string, std::set<std::string>>& table, const char* key,
                const char* name) {
    auto it = table.find(key);
    return it != table.end() && it->second.count(name) > 0;
  };
  if (has(config->supported_functions_by_type, "internal", "auto_speaker_extraction")) return true;
  if (has(config->supported_functions_by_type, "usb", "wearer")) return true;
  for (const auto& [device, functions] : config->supported_functions_by_device)
    if (functions.count("wearer")) return true;
  return false;
}

// Widens byte by byte and does not decode UTF-8: a two-byte character becomes two units. The cast
// to unsigned char keeps bytes from 0x80 up from being sign-extended, so 0xE9 becomes 0x00E9 and
// not 0xFFE9.
std::u16string bytes_to_units(const std::string& text) {
  std::u16string out;
  for (char c : text) out.push_back(char16_t(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Returns the second part of an endpoint id, braces included: "{0.0.1.00000000}.{guid}" gives
// "{guid}". Returns an empty string when the id does not have that form, which callers must check
// before building a registry key from it.
std::string EndpointGuid(const std::string& endpoint) {
  // Group 1 is the whole id and group 2 the GUID. The pattern is compiled once and is constant
  // afterwards, so tasks on several threads can share it.
  static const std::regex pattern(
      R"((\{\d+\.\d+\.\d+\.\d+\}\.(\{[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\})))");
  std::smatch m;
  if (!std::regex_search(endpoint, m, pattern)) return {};
  return m[2].str();
}

std::string FxPropertiesKey(const std::string& endpoint_guid) {
  return std::string(kFxPrefix) + endpoint_guid + "\\FxProperties";
}

DeviceLayerPrograms DefaultDeviceLayerPrograms() {
  DeviceLayerPrograms p;
  p.show_toast = [](const std::string& kind) {
    // The handle is dropped at once: the toast is not waited for.
    CreateProcessFromService("qorvak_herald.exe", {kind, NotifierLaunchToken()});
  };
  // Returns the tool's raw output; the caller trims it and takes anything but "success" as a
  // failure.
  p.write_dword = [](const std::string& key, const std::string& name, uint32_t value) {
    std::string output;
    CreateProcessFromService("qorvak_hivetool.exe",
                             {"-k", key, "-n", name, "-v", std::to_string(value)}, &output);
    return output;
  };
  return p;
}

AudioDeviceMonitor::AudioDeviceMonitor(HeadsetStatus* status, std::mutex* lock,
                                       DeviceStateCallback callback, DeviceLayerPrograms programs)
    : status_(status),
      lock_(lock),
      callback_(std::move(callback)),
      programs_(std::move(programs)),
      halt_(platform::ipc::Event::create(true, false)) {
  // Registration comes last, after COM is initialised and the members are set, since notifications
  // may arrive from then on and start tasks that use them. The status and mutex pointers are not
  // owned and must outlive the monitor.
  pm::co_initialize();
  registered_ = pm::register_endpoint_notification(this);
  if (!registered_)
    SVC_LOGA(LS_ERROR, "AudioDeviceMonitor::AudioDeviceMonitor",
             "RegisterEndpointNotificationCallback failed, no device events");
}

// The order matters: unregistering first stops new tasks from being started, setting halt_ then
// cuts short the pauses of those running, and the wait keeps the members alive until the last task
// has counted itself out.
AudioDeviceMonitor::~AudioDeviceMonitor() {
  if (registered_) pm::unregister_endpoint_notification(this);
  halt_->set();
  std::unique_lock<std::mutex> l(tasks_mu_);
  tasks_cv_.wait(l, [&] { return running_ == 0; });
}

// Two events can end a task: halt_, set by the destructor, and stop_, which may be null. A wait of
// 0 ms only polls them.
bool AudioDeviceMonitor::stopping() {
  if (halt_->wait(0) == platform::ipc::kWaitObject0) return true;
  return stop_ && stop_->wait(0) == platform::ipc::kWaitObject0;
}

// An interruptible sleep: true when a stop event ended it early, false when the full time passed.
// With no stop_ the count is 1, so the null second entry is not waited on.
bool AudioDeviceMonitor::pause(int ms) {
  platform::ipc::Event* events[2] = {halt_.get(), stop_};
  const uint32_t r = platform::ipc::wait_any(events, stop_ ? 2 : 1, ms);
  return r != platform::ipc::kWaitTimeout;
}

// Returns false if tasks are still running when the time is up; it does not ask them to stop.
bool AudioDeviceMonitor::WaitIdle(int timeout_ms) {
  std::unique_lock<std::mutex> l(tasks_mu_);
  return tasks_cv_.wait_for(l, std::chrono::milliseconds(timeout_ms),
                            [&] { return running_ == 0; });
}

// Empty for an endpoint whose plug state has not been recorded yet. The string is copied out while
// the lock is held, as a task may change the map at any moment.
std::string AudioDeviceMonitor::PlugState(const std::string& endpoint) {
  std::lock_guard<std::mutex> g(*lock_);
  auto it = plug_states_.find(endpoint);
  return it == plug_states_.end() ? std::string() : it->second;
}

void AudioDeviceMonitor::StartMonitor() {
  std::thread([this] {
    SVC_LOGA(LS_INFO, "AudioDeviceMonitor::StartMonitor", "AudioDeviceState StartMonitor");
    Start();
  }).detach();
}

// Takes stock of the endpoints present at startup, which cause no notification of their own. Fails
// with the HRESULT for "element not found" when notifications are not registered or a data flow
// has no default endpoint; a missing default microphone thus ends it before the speakers are
// looked at.
int32_t AudioDeviceMonitor::Start() {
  static constexpr const char* kTag = "AudioDeviceMonitor::Start";
  constexpr int32_t kNotFound = int32_t(0x80070490);
  if (!registered_) {
    SVC_LOGA(LS_ERROR, kTag, "EXIT_ON_ERROR %d,Failed %d", 0, int(kNotFound));
    return kNotFound;
  }
  // Capture goes first and render second. Both write connection_type, so when both defaults are
  // headsets the render device's type is the one that remains.
  for (int flow : {1, 0}) {
    const std::string def = pm::default_endpoint(flow, 0);
    if (def.empty()) {
      SVC_LOGA(LS_ERROR, kTag, "EXIT_ON_ERROR %d,Failed %d", 0, int(kNotFound));
      return kNotFound;
    }
    std::vector<std::string> ids;
    for (const pm::Endpoint& e : pm::current()->endpoints)
      if (flow_of(e.id) == flow && (e.state & 9u)) ids.push_back(e.id);
    SVC_LOGA(LS_INFO, kTag, "device count %d", int(ids.size()));
    for (const std::string& id : ids) {
      SVC_LOGA(LS_INFO, kTag, "device id %s", id.c_str());
      uint32_t type = kUnclassified;
      classify(id, type);
      // Only a default endpoint with a type other than 0 touches the status, while the callback
      // below is called for every listed endpoint, after the lock has been released.
      if (type != 0 && id == def) {
        std::lock_guard<std::mutex> g(*lock_);
        if (flow == 1) {
          status_->headset_is_default_mic = true;
          status_->connection_type = int32_t(type);
          status_->default_mic_connection_type = int32_t(type);
          status_->headset = "active";
          SVC_LOGA(LS_INFO, kTag, "is default mic device");
        } else {
          status_->headset = "active";
          status_->connection_type = int32_t(type);
          status_->default_spk_connection_type = int32_t(type);
          status_->headset_is_default_spk = true;
          SVC_LOGA(LS_INFO, kTag, "is default spk device");
        }
      }
      if (callback_) callback_(id, flow, static_cast<QORVAK::DeviceType>(type));
    }
  }
  return 0;
}

void AudioDeviceMonitor::spawn(std::unique_ptr<DeviceChangeTask> task) {
  {
    std::lock_guard<std::mutex> g(tasks_mu_);
    // Counted before the thread exists, so WaitIdle and the destructor cannot see zero while a
    // task is about to start.
    ++running_;
  }
  std::thread([this, t = std::move(task)]() mutable {
    process_device_changed(std::move(t));
    std::lock_guard<std::mutex> g(tasks_mu_);
    --running_;
    // Notifies with the mutex still held: once a waiter sees zero the destructor may finish, and
    // the condition variable must not be touched after that.
    tasks_cv_.notify_all();
  }).detach();
}

void AudioDeviceMonitor::OnDeviceStateChanged(const char* id, uint32_t new_state) {
  static constexpr const char* kTag = "AudioDeviceMonitor::OnDeviceStateChanged";
  if (!id) return;
  auto task = std::make_unique<DeviceChangeTask>();
  // The id is copied because the task outlives this call, while the pointer belongs to the
  // notifier.
  task->endpoint = id;
  task->kind = kTaskStateChanged;
  task->new_state = new_state;
  if (publish_wanted()) {
    const nlohmann::json change = {{"deviceid", id}, {"state", new_state}};
    const std::string text = change.dump();
    SVC_LOGA(LS_INFO, kTag, "ws_context %s", text.c_str());
    // The text has to be in shared memory before the event is set, or a reader woken by it could
    // find the previous change.
    WriteToSharedMemory(bytes_to_units(text).c_str());
    if (platform::ipc::Event* e = GetServiceContext().device_change_event.load()) e->set();
  }
  spawn(std::move(task));
  SVC_LOGA(LS_INFO, kTag, "New device state is DEVICE_STATE_%s (0x%8.8x)", state_name(new_state),
           new_state);
}

void AudioDeviceMonitor::OnDeviceAdded(const char* id) {
  if (id)
    SVC_LOGA(LS_INFO, "AudioDeviceMonitor::OnDeviceAdded", "OnDeviceAdded %s", id);
  else
    SVC_LOGA(LS_INFO, "AudioDeviceMonitor::OnDeviceAdded", "OnDeviceAdded null deviceid");
}

void AudioDeviceMonitor::OnDeviceRemoved(const char*) {
  SVC_LOGA(LS_INFO, "AudioDeviceMonitor::OnDeviceRemoved", "OnDeviceRemoved");
}

void AudioDeviceMonitor::OnDefaultDeviceChanged(int flow, int role, const char* id) {
  static const char* kFlows[] = {"render", "capture"};
  static const char* kRoles[] = {"console", "multimedia", "communications"};
  // The indexes are checked before the name tables are used, so unexpected values are logged as
  // "unknown" and read nothing out of bounds.
  SVC_LOGA(LS_INFO, "AudioDeviceMonitor::OnDefaultDeviceChanged", "%s device change role to %s",
           flow == 0 || flow == 1 ? kFlows[flow] : "unknown",
           role >= 0 && role <= 2 ? kRoles[role] : "unknown");
  // A null id names no endpoint to work on, so the change is logged and no task is started.
  if (!id) return;
  auto task = std::make_unique<DeviceChangeTask>();
  task->endpoint = id;
  task->kind = kTaskDefaultChanged;
  task->data_flow = flow;
  task->role = role;
  spawn(std::move(task));
}

void AudioDeviceMonitor::OnPropertyValueChanged(const char* id, const char* key) {
  // Property changes of every kind arrive here; only the switch that disables the system effects
  // starts a task.
  if (!id || !key || std::string(key) != pm::kPkeyDisableSysFx) return;
  auto task = std::make_unique<DeviceChangeTask>();
  task->endpoint = id;
  task->kind = kTaskEnhancementChanged;
  spawn(std::move(task));
}

void AudioDeviceMonitor::set_plug(const std::string& endpoint, const char* state) {
  std::lock_guard<std::mutex> g(*lock_);
  plug_states_[endpoint] = state;
  recompute_headset_locked();
}

// The caller must hold lock_. One active endpoint is enough for "active", so unplugging one of two
// headsets leaves the status unchanged; with no recorded endpoint the result is "inactive".
void AudioDeviceMonitor::recompute_headset_locked() {
  status_->headset = "inactive";
  for (const auto& [id, state] : plug_states_)
    if (state == "active") status_->headset = "active";
}

// Body of a task's thread. Only the two retry paths go round the loop again; every other path
// leaves it, so the callback and the steps run at most once per task.
void AudioDeviceMonitor::process_device_changed(std::unique_ptr<DeviceChangeTask> task) {
  const std::string& id = task->endpoint;
  int device_retries = 0;
  int classify_tries = 0;
  while (!stopping()) {
    SVC_LOGA(LS_INFO, kSrc, "process_device_changed");
    // Fetched anew on each turn, so a device that appears during the retries is found. The shared
    // pointer is held for the turn because the endpoint is looked up in this snapshot.
    const std::shared_ptr<const pm::Machine> machine = pm::current();
    const pm::Endpoint* endpoint = pm::find_endpoint(*machine, id);
    if (!endpoint) {
      // Ten pauses of 200 ms give a device about 2 s to appear; the eleventh failed lookup ends
      // the task.
      if (device_retries >= kRetries) {
        SVC_LOGA(LS_ERROR, kSrc, "GetDevice failed %d", 1168);
        break;
      }
      ++device_retries;
      SVC_LOGA(LS_INFO, kSrc, "continue GetDevice");
      pause(200);
      continue;
    }
    // Goes by the endpoint's present state, not the one in the notification, which may be out of
    // date by now. This comes before classification, so an unplugged device is recorded even if
    // its type cannot be read.
    if (task->kind == kTaskStateChanged && endpoint->state != kStateActive) {
      SVC_LOGA(LS_INFO, kSrc, "Audio Jack Plug-out");
      set_plug(id, "inactive");
      break;
    }
    const int flow = flow_of(endpoint->id);
    if (flow == 2) {
      SVC_LOGA(LS_ERROR, kSrc, "Couldn't get data flow: hr = 0x%08x", 0x80004002u);
      break;
    }
    // Needs no device type, so it is finished before classification. The value is read before the
    // lock is taken, which keeps the registry access outside it.
    if (task->kind == kTaskEnhancementChanged) {
      const int value = adu::get_audio_enhancement(id);
      ServiceContext& ctx = GetServiceContext();
      std::lock_guard<std::recursive_mutex> g(ctx.endpoint_state_lock);
      ctx.device_states[id].audio_enhancement = value;
      break;
    }
    uint32_t type = kUnclassified;
    if (!classify(id, type)) {
      SVC_LOGA(LS_ERROR, kSrc, "GetDeviceType failed %d", int(task->kind));
      // The tenth failure ends the task. With nine pauses of 20 ms before it, that is about 180 ms
      // plus the time of the tries themselves.
      if (++classify_tries >= kClassifyTries) {
        SVC_LOGA(LS_ERROR, kSrc, "classification of %s failed %d times, task ended", id.c_str(),
                 classify_tries);
        break;
      }
      pause(20);
      continue;
    }
    if (callback_) callback_(id, flow, static_cast<QORVAK::DeviceType>(type));
    if (task->kind == kTaskStateChanged) plug_step(*task, flow, type);
    if (task->kind == kTaskDefaultChanged) default_step(*task, type);
    break;
  }
  SVC_LOGA(LS_INFO, kSrc, "service stops this thread");
}

// Records the plug state, shows the toast for a 3.5 mm headset, and for Bluetooth microphones goes
// on to the slow install and enhancement stages. Type 0 leaves the plug states alone.
void AudioDeviceMonitor::plug_step(const DeviceChangeTask& task, int flow, uint32_t type) {
  const std::string& id = task.endpoint;
  if (task.new_state == kStateActive && type != 0) {
    SVC_LOGA(LS_INFO, kSrc, "Audio Jack Plug-in");
    set_plug(id, "active");
    if (type == QORVAK::DEV_TYPE_3Point5mm) {
      bool wearer = false;
      {
        ServiceContext& ctx = GetServiceContext();
        std::lock_guard<std::recursive_mutex> g(ctx.endpoint_state_lock);
        auto it = ctx.device_states.find(id);
        wearer = it != ctx.device_states.end() && it->second.status == "wearer";
      }
      if (wearer && programs_.show_toast) programs_.show_toast("3p5headset");
    }
  }
  if (task.new_state != kStateActive && type != 0) {
    SVC_LOGA(LS_INFO, kSrc, "Audio Jack Plug-out");
    set_plug(id, "inactive");
  }
  {
    std::lock_guard<std::mutex> g(*lock_);
    recompute_headset_locked();
  }
  // Render endpoints and other device types are done here; the stages below only concern Bluetooth
  // capture.
  if (type != QORVAK::DEV_TYPE_Bluetooth || flow != 1) return;
  wait_for_hardware_id(id, "continue _get_hid_from_endpoint");
  if (task.new_state == kStateActive) install_stage(id);
  enhancement_stage();
}

// Waits up to 10 times 200 ms, about 2 s, for the hardware id to become readable, and returns
// early on a stop. It reports nothing about the outcome, so callers go on even if the id is still
// empty.
void AudioDeviceMonitor::wait_for_hardware_id(const std::string& endpoint, const char* warning) {
  for (int retry = 0; get_device_hwid(endpoint).empty() && retry < kRetries; ++retry) {
    if (pause(200)) return;
    SVC_LOGA(LS_WARNING, kSrc, "%s", warning);
  }
}

// Installs the configured packages for a supported Bluetooth microphone, disconnecting the device
// beforehand where an extension package needs it and reconnecting it afterwards.
void AudioDeviceMonitor::install_stage(const std::string& id) {
  if (!is_device_supported(id)) return;
  if (!is_inf_path_valid()) {
    SVC_LOGA(LS_WARNING, kSrc, "invalid bt inf path");
    return;
  }
  // Held for the whole stage, so two endpoints that arrive together install one after the other.
  std::lock_guard<std::mutex> install(bt_install_mutex_);
  // An endpoint is entered before the work starts, so it gets one attempt in the monitor's
  // lifetime, even if that fails. The checks above come first so that an unsupported device or an
  // invalid path does not use it up.
  if (!bt_installed_endpoints_.insert(id).second) return;
  SVC_LOGA(LS_INFO, kSrc, "install before");
  std::wstring name = adu::get_friendly_name_from_endpoint(id);
  for (wchar_t& c : name) c = wchar_t(std::towlower(wint_t(c)));
  const std::string guid = EndpointGuid(id);
  // Widening character by character is enough, as the pattern lets only hex digits, hyphens and
  // braces through.
  const std::wstring wide_guid(guid.begin(), guid.end());
  const bool listed = get_bt_inf_path();
  bool result = false;
  bool disconnected = false;
  std::vector<std::string> packages;
  if (Config* config = Config::instance()) {
    auto lk = Config::lock_members();
    // Copied so that the configuration lock is not held during installs.
    packages = config->inf2install;
  }
  for (const std::string& entry : packages) {
    // At most five passes per package. The pass count rises at the end of a pass, so the breaks
    // further up leave without using one.
    for (int pass = 0; pass < 5;) {
      const size_t slash = entry.find_last_of("\\/");
      if (slash != std::string::npos) {
        std::string file = entry.substr(slash + 1);
        for (char& c : file) c = char(std::tolower(static_cast<unsigned char>(c)));
        // Checked again on every pass, so a package that has meanwhile been installed ends its
        // loop at once. The file name is lower-cased for this lookup.
        if (is_driver_installed(file)) break;
        if (entry.find("BTExt") != std::string::npos) {
          const bool component = is_apo_commpoent_added(L"SWC\\VEN_QORVAK&AID_0004") ||
                                 is_apo_commpoent_added(L"SWC\\VEN_QORVAK&AID_0002");
          // Counts as in place only if one of the two components exists and the interface is
          // registered for this very endpoint; otherwise the package is installed.
          const bool in_place =
              component && is_apo_interface_added(
                               wide_guid, L"{0099058B-5D54-4EDF-944D-E8187363997A}", listed);
          if (!in_place) {
            // The device is disconnected just before the first install that needs it and only
            // once, however many passes or packages follow.
            if (!disconnected) {
              SVC_LOGA(LS_INFO, kSrc, "disconnect-bt-audio-device");
              disconnect_bt_audio_device(name);
              disconnected = true;
            }
            SVC_LOGA(LS_INFO, kSrc, "install_driver...");
            result = install_driver(entry);
            SVC_LOGA(LS_INFO, kSrc, "install_driver done with %d", int(result));
          }
        } else {
          // Opened only to find out whether the package file exists; if it does not, further
          // passes would not help and the next package is tried.
          FILE* f = std::fopen(platform::native_path(entry).c_str(), "rb");
          SVC_LOGA(LS_INFO, kSrc, "install_driver: %s", entry.c_str());
          if (!f) {
            SVC_LOGA(LS_INFO, kSrc, "install exit");
            break;
          }
          std::fclose(f);
          result = install_driver(entry);
        }
      }
      SVC_LOGA(LS_WARNING, kSrc, "continue install");
      ++pass;
      if (result) break;
    }
  }
  // Reconnects only what this method disconnected: after a pause of 1 s it makes up to five
  // attempts and stops at the first success.
  if (disconnected) {
    pause(1000);
    for (int i = 0; i < 5; ++i) {
      SVC_LOGA(LS_INFO, kSrc, "connect bt");
      const bool ok = connect_bt_audio_device(name);
      SVC_LOGA(LS_INFO, kSrc, "connect bt ret %d", ok ? 1 : 0);
      pause(10);
      if (ok) break;
    }
  }
  if (result && programs_.show_toast) programs_.show_toast("reboot");
}

// Goes through all capture endpoints in the registry, not just the one that triggered the task,
// and handles those classified as Bluetooth.
void AudioDeviceMonitor::enhancement_stage() {
  const std::vector<std::string> ids = adu::enum_endpoints_from_registry(1);
  for (size_t index = 0; index < ids.size(); ++index) {
    const std::string& id = ids[index];
    SVC_LOGA(LS_INFO, kSrc, "enum endpoint %d %s", int(index), id.c_str());
    uint32_t type = kUnclassified;
    classify(id, type);
    if (type != QORVAK::DEV_TYPE_Bluetooth) continue;
    SVC_LOGA(LS_INFO, kSrc, "enable bt audio enhancement");
    const std::string guid = EndpointGuid(id);
    if (guid.empty()) {
      SVC_LOGA(LS_ERROR, kSrc, "can't find a endpoint");
      continue;
    }
    SVC_LOGA(LS_INFO, kSrc, "*********endpoint**********%s", guid.c_str());
    const std::string key = FxPropertiesKey(guid);
    wait_for_hardware_id(id, "continue _get_hid_from_endpoint 1");
    // The counter rises only after a failed write. Creating the key goes round again without
    // counting, so that its existence is confirmed before values are written.
    for (int retry = 0; !stopping();) {
      if (!RegistryHelper::keyExists(key)) {
        if (!RegistryHelper::createKey(key)) {
          pause(200);
          break;
        }
        SVC_LOGA(LS_INFO, kSrc, "WaitForSingleObject");
        continue;
      }
      // The marker makes repeated runs cheap: an endpoint that has it is left as it is, so a
      // setting changed later is not overwritten.
      if (RegistryHelper::valueExists(key, kCheckedMarker)) {
        SVC_LOGA(LS_INFO, kSrc, "already checked");
        break;
      }
      SVC_LOGA(LS_INFO, kSrc, "check %s audio enhancement", id.c_str());
      bool ok = true;
      const bool supported = is_device_supported(id);
      if (programs_.write_dword) {
        // Only supported devices get the marker. They have the disable value set to 0, which
        // leaves the effects on; other devices get 1 and are looked at again on the next run.
        if (supported) ok = trim_line_end(programs_.write_dword(key, kCheckedMarker, 1)) == "success";
        // The call stands to the left of &&, so this value is written even when writing the marker
        // failed; ok ends up true only if both succeeded.
        ok = trim_line_end(programs_.write_dword(key, kDisableSysFxValue, supported ? 0 : 1)) ==
                 "success" &&
             ok;
      }
      if (ok || retry >= kRetries) break;
      ++retry;
      if (pause(200)) break;
      SVC_LOGA(LS_WARNING, kSrc, "continue check audio enhancement");
    }
  }
}

// Every role stores the endpoint id of a headset, but only role 0, the console role, goes on to
// change the default flags and connection types. One switch of the default device can arrive once
// per role, and the flags then change once.
void AudioDeviceMonitor::default_step(const DeviceChangeTask& task, uint32_t type) {
  const std::string& id = task.endpoint;
  // The lock lives only in this block, so the callback below runs without it and may take the same
  // mutex.
  if (type != 0) {
    std::lock_guard<std::mutex> g(*lock_);
    (task.data_flow == 1 ? status_->endpoint : status_->spk_endpoint) = id;
  }
  if (callback_) callback_(id, task.data_flow, static_cast<QORVAK::DeviceType>(type));
  if (task.role != 0) return;
  std::lock_guard<std::mutex> g(*lock_);
  if (task.data_flow == 1) {
    if (type != 0) {
      status_->headset_is_default_mic = true;
      SVC_LOGA(LS_INFO, kSrc, "set default mic");
      status_->default_mic_connection_type = int32_t(type);
      status_->connection_type = int32_t(type);
    } else {
      status_->headset_is_default_mic = false;
      SVC_LOGA(LS_INFO, kSrc, "unset default mic");
      status_->default_mic_connection_type = 0;
      // connection_type follows the microphone here; the speaker branch below changes only its own
      // field.
      status_->connection_type = 0;
    }
  } else if (task.data_flow == 0) {
    if (type != 0) {
      status_->headset_is_default_spk = true;
      SVC_LOGA(LS_INFO, kSrc, "set default speaker");
      status_->default_spk_connection_type = int32_t(type);
    } else {
      status_->headset_is_default_spk = false;
      SVC_LOGA(LS_INFO, kSrc, "unset default speaker");
      status_->default_spk_connection_type = 0;
    }
  }
}
