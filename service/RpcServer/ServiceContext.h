// The service's run-time state shared by the RPC handlers, the device
// callback and the start-up work: copies of the configuration, the user's
// switches, general values, APO and session bookkeeping, the last voiceprint
// read, the headset record and the handles of events and child programs.
//
// Locks. Each group of members has its own lock; hold it for every read and
// write of the group's members. Order, never the other way round:
//   endpoint_state_lock (recursive: the device-change work holds it while it
//                        calls the device-state callback)
//   -> at most one group lock (settings_lock, values_lock, sessions_lock,
//      device_keys_lock, voiceprint_lock, headset_lock, monitor_speaker_lock,
//      child_processes_lock)
//   -> the configuration's locks (Config.h)
//   -> the heartbeat mutex
//   -> the logger's mutex.
#pragma once
#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <queue>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "Config.h"
#include "common/bounded_map.h"
#include "platform/process.h"
#include "voiceprint_file.h"
#include "common/helpers.h"

namespace platform::ipc {
class Event;
}

// The external-headset record the device layer keeps current.
struct HeadsetStatus {
  std::string headset = "inactive";
  bool headset_is_default_mic = false;
  bool headset_is_default_spk = false;
  int32_t connection_type = 0;
  int32_t default_mic_connection_type = 0;
  int32_t default_spk_connection_type = 0;
  std::string endpoint;
  std::string spk_endpoint;
};

struct RenderSession {
  std::string app_name;
  bool ringing = false;
};

struct AppRuleValue {
  std::string type;
  bool has_ring = false;
};

struct DeviceKeyEntry {
  std::string key;
  QORVAK::DeviceType type = QORVAK::DEV_TYPE_Unknown;
};

// Longest endpoint text a request may carry; real endpoint ids are about 60
// characters. Longer ones are refused before any table sees them.
constexpr size_t kMaxEndpointChars = 512;
// Longest process name a downlink APO may send with its id; program names
// are far shorter. A longer one is refused before any table sees it.
constexpr size_t kMaxProcessNameChars = 512;

struct ServiceContext {
  // --- endpoint_state_lock
  std::recursive_mutex endpoint_state_lock;
  DeviceStateMap device_states;
  // Endpoints whose record a client's query made (see query_record).
  BoundedMap<std::string, bool, DeviceKeyLess> query_records;

  // --- sessions_lock
  std::mutex sessions_lock;
  std::map<int32_t, RenderSession> render_sessions;
  // APO ids are client text too: of each table the kClientKeyedEntries ids
  // used most recently are kept, and only callers who take part add one.
  std::array<BoundedMap<int32_t, bool>, 2> mode_counters;  // [0] RAW, [1] DEFAULT
  BoundedMap<int32_t, std::string> apo_processes;
  std::map<std::string, int32_t, DeviceKeyLess> session_process_modes;
  // APO ids that have asked GetAlgParams (each starts the new-model notice
  // once while it is remembered).
  BoundedMap<int32_t, bool> apoids_seen;

  // --- voiceprint_lock
  std::mutex voiceprint_lock;
  std::array<float, 512> voiceprint_data{};
  bool voiceprint_loaded = false;
  VoiceprintFile voiceprint;

  // --- settings_lock: switches, texts and lists
  std::mutex settings_lock;
  std::map<std::string, bool> uplink_rawmode_per_device;
  bool downlink_raw_mode = false;
  bool enable_doa_detection = false;
  double doa_detection_angle = std::numeric_limits<double>::lowest();
  std::string uplink_mode;
  std::string downlink_mode;
  std::vector<std::string> supported_functions;
  std::map<std::string, AppRuleValue> app_rules;
  std::vector<std::string> supported_alg;
  bool debug = false;
  std::string ui_version;
  std::string ui_state;
  std::vector<std::string> uplink_supported_modes;
  std::vector<std::string> downlink_supported_modes;
  int32_t algorithm_model_type = 0;
  std::string aec_integration = "inline";
  bool aec_status = true;
  bool enable_deepaec = true;
  std::vector<std::string> supported_alg_types;
  std::string algroithm_type = "AI";
  bool enable_downlink_monitor = false;
  bool enable_speaker_detection = false;
  bool is_voiceid_enabled_inheadset = false;
  bool enable_apo_notification = true;

  // --- values_lock: general values
  std::mutex values_lock;
  std::map<std::string, GeneralValue<int32_t>> int_values;
  std::map<std::string, GeneralValue<double>> double_values;
  std::map<std::string, GeneralValue<std::string>> string_values;

  // --- device_keys_lock: an entry is never replaced; the least recently
  // used is released once a table is full (a key is then worked out again)
  std::mutex device_keys_lock;
  BoundedMap<std::string, std::string, DeviceKeyLess> endpoint_device_keys;
  // Endpoint ids compared exactly, unlike every other endpoint table.
  BoundedMap<std::string, DeviceKeyEntry> device_key_cache;

  // --- monitor_speaker_lock
  std::mutex monitor_speaker_lock;
  std::queue<int32_t> monitor_speaker_counts;
  std::unordered_map<std::string, int32_t> monitor_speaker_endpoints;

  // --- headset_lock: the device layer takes it for its plug table as well
  std::mutex headset_lock;
  HeadsetStatus headset_status;

  // --- child_processes_lock: append with AppendChildProcess
  std::mutex child_processes_lock;
  std::vector<std::shared_ptr<platform::proc::Child>> child_processes;

  // Set at service start and at login and valid until the process ends (they
  // are never closed, so a handler may set one at any time); the context does not
  // own them.
  std::atomic<platform::ipc::Event*> apo_toast_event{nullptr};
  std::atomic<platform::ipc::Event*> service_stop_event{nullptr};
  std::atomic<platform::ipc::Event*> device_change_event{nullptr};
  std::atomic<platform::ipc::Event*> exit_autoreg_event{nullptr};
  std::atomic<platform::ipc::Event*> exit_loudness_event{nullptr};
  std::atomic<platform::ipc::Event*> exit_new_se_model_event{nullptr};

  // Records an APO id (keeping a name already there) as the most recently
  // used, releasing the least recently used id once the table is full.
  // Caller holds sessions_lock.
  void record_apo_process(int32_t apoid, const std::string& name);

  // The endpoint's record for a client's query, made empty when the
  // endpoint has none. Of the records made this way the
  // kClientKeyedEntries most recently asked are kept; an older one is
  // dropped again while it is still empty (a record the device layer or a
  // setting filled stays). Caller holds endpoint_state_lock.
  DeviceState& query_record(const std::string& endpoint);

  // True the first time an APO id asks (and again once it has been
  // forgotten). Caller holds sessions_lock.
  bool first_request_of_apo(int32_t apoid);
};

// Adds a started helper program to the children the stop waits for,
// dropping those that have ended (they are reaped already).
void AppendChildProcess(ServiceContext& context, std::shared_ptr<platform::proc::Child> child);
// Removes one child (its restart replaces it).
void RemoveChildProcess(ServiceContext& context, const platform::proc::Child* child);

// The process's one context.
ServiceContext& GetServiceContext();

// Copies the configuration into the context; keeps values already there.
void LoadConfigToContext(ServiceContext& context);

// The endpoint's device-type text: its device state's connect_type when
// there is one (even empty), else the classifier's answer as text (empty
// when it cannot tell).
std::string GetEndpointDeviceTypeName(std::string endpoint);

const char* BoolText(bool value);

// The device layer's classifier of an endpoint; writes type only when it
// can classify. Bound by the device layer; until then nothing classifies.
using DeviceTypeClassifier = bool (*)(const std::string& endpoint, QORVAK::DeviceType& type);
void SetDeviceTypeClassifier(DeviceTypeClassifier classifier);
// Runs the bound classifier (type stays as given when none is bound).
bool ClassifyDeviceType(const std::string& endpoint, QORVAK::DeviceType& type);

// The device layer's hardware id of the device behind an endpoint (empty
// when it has none). Bound by the device layer; until then nothing has one.
using HardwareIdLookup = std::wstring (*)(const std::string& endpoint);
void SetHardwareIdLookup(HardwareIdLookup lookup);
std::wstring LookUpHardwareId(const std::string& endpoint);
