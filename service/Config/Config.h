// The service's process-wide configuration: built-in defaults, then the
// installed default configuration document (QOR_CG_*), then the console
// user's settings file (qorcgbk), merged in that order.
//
// Locks, in the order in which they may be taken (never the other way):
//   endpoint_state_lock (service context)
//   -> the configuration lock (building and loading in Config::instance)
//   -> general_value_lock (every read-modify-write of the settings file)
//   -> the member lock (every member of the object, CONFIG_DIR and the
//      application-rule list)
//   -> the logger's mutex.
// A rebuild reads both documents into a fresh object aside and publishes it
// whole under the member lock, so a reader holding the member lock sees
// either the old configuration or the new one, never a mix.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/helpers.h"

// An int that one thread stores while others load it, copied with the
// configuration object that holds it.
class RelaxedAtomicInt32 {
 public:
  constexpr RelaxedAtomicInt32(int32_t v = 0) : v_(v) {}
  RelaxedAtomicInt32(const RelaxedAtomicInt32& o) : v_(o.load()) {}
  RelaxedAtomicInt32& operator=(const RelaxedAtomicInt32& o) {
    store(o.load());
    return *this;
  }
  RelaxedAtomicInt32& operator=(int32_t v) {
    store(v);
    return *this;
  }
  operator int32_t() const { return load(); }
  int32_t load() const { return v_.load(std::memory_order_relaxed); }
  void store(int32_t v) { v_.store(v, std::memory_order_relaxed); }

 private:
  std::atomic<int32_t> v_;
};

// Stored-state keys compare byte by byte with A-Z folded to a-z.
struct DeviceKeyLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

// The per-device record; status, prev_status, connect_type and the two raw
// flags are kept in the user settings, the rest lives only in memory.
struct DeviceState {
  std::string status;
  std::string key;
  std::string connect_type;
  int32_t data_flow = 0;
  int32_t enable_raw = -1;  // -1 undecided, 0 off, 1 on
  bool voiceid_self_learned = false;
  std::set<std::string> functions;
  std::string prev_status;
  int32_t prev_enable_raw = -1;
  int32_t audio_enhancement = -1;

  friend bool operator==(const DeviceState&, const DeviceState&) = default;
};

using DeviceStateMap = std::map<std::string, DeviceState, DeviceKeyLess>;

void to_json(nlohmann::json& j, const DeviceState& state);
void from_json(const nlohmann::json& j, DeviceState& state);

// A named, typed value that clients store ("int", "double" or "string").
template <typename T>
struct GeneralValue {
  T value{};
  std::string type;
};

void to_json(nlohmann::json& j, const GeneralValue<int32_t>& v);
void to_json(nlohmann::json& j, const GeneralValue<double>& v);
void to_json(nlohmann::json& j, const GeneralValue<std::string>& v);
void from_json(const nlohmann::json& j, GeneralValue<int32_t>& v);
void from_json(const nlohmann::json& j, GeneralValue<double>& v);
void from_json(const nlohmann::json& j, GeneralValue<std::string>& v);

// A stored map of general values; raises the JSON library's error for a
// value that is not an object or an entry that does not read.
template <typename T>
std::map<std::string, GeneralValue<T>> read_general_values(const nlohmann::json& j) {
  std::map<std::string, GeneralValue<T>> out;
  for (const auto& [name, entry] : j.get<nlohmann::json::object_t>())
    out[name] = entry.template get<GeneralValue<T>>();
  return out;
}

// All three members are required.
void from_json(const nlohmann::json& j, AppRule& rule);

constexpr const char* kInternalDeviceId = "{00000000-0000-0000-FFFF-FFFFFFFFFFFF}";
constexpr const char* kJackDeviceId = "{00000000-0000-0001-FFFF-FFFFFFFFFFFF}";

// The compact text of the default configuration document the last load
// parsed, for the clients; empty when none parsed.
std::string ClientConfigText();

class Config {
 public:
  // Defaults only; replaces CONFIG_DIR from the folder search and logs it.
  Config();

  // The process-wide object, built and loaded on first use and after a
  // reset; the address never changes.
  static Config* instance();
  // The next instance() rebuilds; members stay as they are until then.
  static void reset_instance();

  // Guards every member of the process-wide object (and CONFIG_DIR and the
  // application-rule list). Hold it while reading or changing members, and
  // call nothing else of this class while holding it: every other operation
  // takes it itself (it is not recursive).
  static std::unique_lock<std::mutex> lock_members();
  // Copies taken under the member lock.
  Config snapshot() const;
  static std::vector<AppRule> app_rules();
  static std::string config_dir();

  // Readers of the two documents; called by instance() under the
  // configuration lock on an object that is not yet published.
  void load_default();
  bool load_user();

  // Sets one member of the user settings file and rewrites it. Only the
  // file changes; the members keep their values until the next load.
  void WriteConfig(std::string key, std::string value);
  void WriteConfig(std::string key, const char* value) { WriteConfig(std::move(key), std::string(value)); }
  void WriteConfig(std::string key, bool value);
  void WriteConfig(std::string key, DeviceStateMap value);

  // Stores one general value in memory and in the file's store map.
  void set_general_value(const std::string& name, const int32_t& value);
  void set_general_value(const std::string& name, const double& value);
  void set_general_value(const std::string& name, const std::string& value);

  // Serialises the read-modify-writes of the settings file.
  static std::mutex& general_value_lock();

  std::map<std::string, std::string> uplink_default_mode;
  std::map<std::string, std::string> downlink_default_mode;
  bool debug = false;
  std::set<std::string> supported_functions;
  std::vector<std::string> supported_alg{"dual"};
  std::string ui_version = "dravon";
  std::string ui_state = "enable";
  bool enable_downlink_monitor = false;
  std::vector<std::string> uplink_supported_modes{"Default", "Speech"};
  std::vector<std::string> downlink_supported_modes{"Default"};
  std::map<std::string, bool> enable_uplink_rawmode;
  int32_t algorithm_model_type = 0;
  bool enable_uplink_effect_filter = false;
  std::string aec_integration = "inline";
  bool aec_status = true;
  std::vector<std::string> supported_alg_types{"AI"};
  std::string algroithm_type = "AI";
  bool downlink_rawmode_exclusive = false;
  bool enable_aec_in_offmode = false;
  bool enable_deepaec = true;
  std::map<std::string, std::set<std::string>> supported_external_devices;
  std::set<std::string> device_black_lists;
  bool enable_speaker_detection = false;
  bool enable_doa_detection = false;
  bool enable_apo_notification = false;
  DeviceStateMap device_states;
  std::map<std::string, std::set<std::string>> supported_functions_by_type;
  std::map<std::string, std::set<std::string>> supported_functions_by_device;
  std::map<std::string, std::vector<std::string>> model_files_pre_device_type;
  std::string uplink_mode;
  std::string downlink_mode;
  std::vector<std::string> inf2install;
  bool wfc_cam = false;
  bool enable_doa_3d = false;
  bool hinge_invalid_dual = false;
  int32_t wfc_type = 0;
  // Written by the camera monitor's thread, read by the RPC threads.
  RelaxedAtomicInt32 wfc_activate{0};
  // USB vendor id of the embedded controller's HID device; 0: no controller.
  int32_t ec_vendor_id = 0;
  std::map<std::string, GeneralValue<int32_t>> store_int_map;
  std::map<std::string, GeneralValue<double>> store_double_map;
  std::map<std::string, GeneralValue<std::string>> store_string_map;
  bool tws_supported = false;
  bool auto_reg_toast = false;

 private:
  struct Defaults {};
  explicit Config(Defaults) {}
  friend struct ConfigTestAccess;
  friend void UpdateDeviceStates(Config*, std::string, std::string, std::string, std::string,
                                 std::string, std::string);

  static Config& global();
  void apply_default_document(const nlohmann::json& doc);
  void apply_final_defaults();
  void write_member(const std::string& key, nlohmann::json value);
  template <typename T>
  void store_general_value(const std::string& name, const T& value, const char* type);

  // The document's "app_monitor", published with the object.
  std::optional<std::vector<AppRule>> app_rules_read_;
};

// Records one device's state change in the configuration's table and
// writes the whole table to the user settings under "device_states".
void UpdateDeviceStates(Config* config, std::string key, std::string status,
                        std::string prev_status, std::string enable_raw,
                        std::string prev_enable_raw, std::string connect_type);
