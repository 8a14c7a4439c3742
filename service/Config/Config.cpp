/*
 * Builds the process-wide configuration from two JSON documents, a default one in the
 * configuration folder and the console user's settings file, and writes single changes back to the
 * latter. The first instance() call after the start or a reset fills a scratch object, defaults
 * first and user values over them, and moves it into the one shared object. Setters read the
 * settings file again, change one member and replace the file, so that its other members survive.
 * One mutex covers loading, a second the read-modify-writes of the settings file, a third the
 * members in memory, which can be read under lock_members() or from a snapshot().
 */
#include "Config.h"

#include <algorithm>
#include <cerrno>
#include <regex>
#include <sstream>

#include "voiceprint_file.h"
#include "logging/logging.h"
#include "platform/files.h"
#include "platform/paths.h"

using json = nlohmann::json;

using platform::ReadResult;
using platform::read_whole_file;

namespace {

// Where several of these are held, they are taken in the order g_config_lock,
// g_general_value_lock, g_member_lock. None is recursive. g_member_lock is held for work in memory
// only, so that readers do not wait for a file.
std::mutex g_config_lock;   // building and loading
std::mutex g_member_lock;   // members, CONFIG_DIR, application rules
std::mutex g_general_value_lock;  // read-modify-writes of the settings file
// Guarded by g_config_lock; false makes the next instance() call read both documents again.
bool g_loaded = false;

// The device types a mode given as one string does not name.
const std::vector<std::string>& other_device_types() {
  static const std::vector<std::string> types = {"3.5mm", "bluetooth", "usb"};
  return types;
}

// One JSON value from the start of the text: a UTF-8 byte-order mark is
// skipped, comments are refused and whatever follows the value is not
// examined. On a parse error `out` keeps what was built before it.
void parse_first_value(const std::string& text, json& out) {
  std::istringstream in(text);
  in >> out;
}

// Native path of the console user's settings file; empty with nobody
// logged on, when no file is touched at all.
std::string user_settings_path() {
  const std::string folder = QORVAK::GetCurrentUserAppDataPath();
  if (folder.empty()) return {};
  return folder + "/qorcgbk";
}

}  // namespace

// ---- device keys and records ----

bool DeviceKeyLess::operator()(const std::string& a, const std::string& b) const {
  // Compares byte by byte with A-Z folded to a-z, so "USB" and "usb" are equivalent and would
  // share one map entry. Bytes are unsigned, which sorts those from 0x80 up after ASCII; of two
  // keys equal over the shorter length, the shorter comes first.
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

// The record's key is not written: the tables built from these records use it as the member name.
void to_json(json& j, const DeviceState& s) {
  j = json::object();
  j["status"] = s.status;
  j["prev_status"] = s.prev_status;
  j["connect_type"] = s.connect_type;
  // An undecided raw flag (-1) is left out: written as a boolean it would
  // come back decided. An absent member reads back as -1.
  if (s.enable_raw != -1) j["enable_raw"] = s.enable_raw != 0;
  if (s.prev_enable_raw != -1) j["prev_enable_raw"] = s.prev_enable_raw != 0;
}

void from_json(const json& j, DeviceState& s) {
  // Starting from a fresh record means that nothing of the old one survives, and a value that is
  // not an object yields the defaults instead of an error. A member that is present with the wrong
  // type still throws.
  s = DeviceState{};
  if (!j.is_object()) return;
  if (j.contains("status")) s.status = j["status"].get<std::string>();
  if (j.contains("prev_status")) s.prev_status = j["prev_status"].get<std::string>();
  if (j.contains("enable_raw")) s.enable_raw = j["enable_raw"].get<bool>() ? 1 : 0;
  if (j.contains("prev_enable_raw")) s.prev_enable_raw = j["prev_enable_raw"].get<bool>() ? 1 : 0;
  if (j.contains("connect_type")) s.connect_type = j["connect_type"].get<std::string>();
}

// ---- general values and application rules ----

void to_json(json& j, const GeneralValue<int32_t>& v) { j = {{"type", v.type}, {"value", v.value}}; }
void to_json(json& j, const GeneralValue<double>& v) { j = {{"type", v.type}, {"value", v.value}}; }
void to_json(json& j, const GeneralValue<std::string>& v) {
  j = {{"type", v.type}, {"value", v.value}};
}

void from_json(const json& j, GeneralValue<int32_t>& v) {
  // at() makes both members mandatory: a missing one throws a json exception, unlike the optional
  // members of a DeviceState.
  v.type = j.at("type").get<std::string>();
  v.value = j.at("value").get<int32_t>();  // a fraction is cut, a boolean is 0 or 1
}
void from_json(const json& j, GeneralValue<double>& v) {
  v.type = j.at("type").get<std::string>();
  v.value = j.at("value").get<double>();
}
void from_json(const json& j, GeneralValue<std::string>& v) {
  v.type = j.at("type").get<std::string>();
  v.value = j.at("value").get<std::string>();
}

void from_json(const json& j, AppRule& rule) {
  rule.app_name = j.at("app_name").get<std::string>();
  rule.type = j.at("type").get<std::string>();
  rule.has_ring = j.at("has_ring").get<bool>();
}

// ---- the object ----

Config::Config() {
  // The search runs before g_member_lock is taken, so that readers of CONFIG_DIR wait for the
  // assignment only.
  std::string dir = FindConfigDirectory();
  {
    std::lock_guard<std::mutex> g(g_member_lock);
    CONFIG_DIR = dir;
  }
  SVC_LOGA(LS_ERROR, "Config::Config", "CONFIG_DIR: %s", dir.c_str());
}

Config& Config::global() {
  // Built with the defaults alone: the folder search and its log line
  // belong to the first instance() call.
  static Config* object = new Config(Defaults{});
  // The object is never deleted, so pointers handed out by instance() stay valid up to the end of
  // the process.
  return *object;
}

Config* Config::instance() {
  std::lock_guard<std::mutex> build(g_config_lock);
  Config& object = global();
  if (!g_loaded) {
    // Everything is read into a scratch object, so other threads holding the shared one never see
    // a half-loaded state. g_member_lock must not be held yet: the constructor and load_default()
    // take it themselves.
    Config fresh;
    fresh.load_default();
    // No settings write may fall between reading the file and publishing
    // what was read.
    std::lock_guard<std::mutex> writes(g_general_value_lock);
    fresh.load_user();
    std::lock_guard<std::mutex> members(g_member_lock);
    // The rules are shared, not part of the object, and are replaced only when the default
    // document had a readable app_monitor list; otherwise the present ones stay.
    if (fresh.app_rules_read_) DefaultCommunicationApps = std::move(*fresh.app_rules_read_);
    fresh.app_rules_read_.reset();
    // Moved into the existing object instead of replacing it: pointers from instance() calls
    // before a reset_instance() remain valid and see the new values.
    object = std::move(fresh);
    g_loaded = true;
  }
  return &object;
}

// Only marks the object as stale. Its old values stay readable through earlier pointers until the
// next instance() call loads again.
void Config::reset_instance() {
  std::lock_guard<std::mutex> g(g_config_lock);
  g_loaded = false;
}

// The caller owns the returned lock. While it is held, the same thread must not call snapshot(),
// app_rules() or config_dir(), which would lock the mutex a second time.
std::unique_lock<std::mutex> Config::lock_members() {
  return std::unique_lock<std::mutex>(g_member_lock);
}

Config Config::snapshot() const {
  std::lock_guard<std::mutex> g(g_member_lock);
  // The copy is complete before the guard is released, so its members all belong to one state.
  return *this;
}

std::vector<AppRule> Config::app_rules() {
  std::lock_guard<std::mutex> g(g_member_lock);
  return DefaultCommunicationApps;
}

std::string Config::config_dir() {
  std::lock_guard<std::mutex> g(g_member_lock);
  return CONFIG_DIR;
}

// Handed out for callers that must keep a change in memory and its write to the file together, as
// UpdateDeviceStates does.
std::mutex& Config::general_value_lock() { return g_general_value_lock; }

// ---- default configuration document ----

namespace {
std::mutex g_client_config_mutex;
std::string g_client_config_text;  // guarded by g_client_config_mutex
void set_client_config_text(std::string text) {
  std::lock_guard lk(g_client_config_mutex);
  g_client_config_text = std::move(text);
}
}  // namespace

std::string ClientConfigText() {
  std::lock_guard lk(g_client_config_mutex);
  return g_client_config_text;
}

void Config::load_default() {
  static constexpr const char* kTag = "Config::load_default";
  // Cleared first, so that a missing or malformed file leaves ClientConfigText() empty and not
  // with the document of an earlier load.
  set_client_config_text({});
  const std::string dir = config_dir();
  std::string path = dir;
  if (!dir.empty()) path += FindFirstMatchingFile(dir + "QOR_CG_*");
  SVC_LOGA(LS_INFO, kTag, "config file path %s", path.c_str());

  std::string text;
  int error = 0;
  if (path.empty() ||
      read_whole_file(platform::native_path(path), false, &text, &error) != ReadResult::kOk) {
    // With no path nothing was read and error is still 0; ENOENT gives the log line below a
    // meaningful number.
    if (path.empty()) error = ENOENT;
    SVC_LOGA(LS_ERROR, kTag, "%d failed to open config file.", error);
    apply_final_defaults();
    return;
  }
  json doc;
  try {
    parse_first_value(text, doc);
  } catch (const json::exception&) {
    SVC_LOGA(LS_ERROR, kTag, "ParseConfig Fail due to bad format");
    return;
  }
  // Stored before the members are applied, so the text is there even if one of them has the wrong
  // type. The replace handler matters because a strict dump() throws on invalid UTF-8 and this
  // call is outside the try blocks.
  set_client_config_text(doc.dump(-1, ' ', false, json::error_handler_t::replace));
  try {
    apply_default_document(doc);
  } catch (const json::exception& e) {
    // A member of the wrong type: what came before it stays applied.
    SVC_LOGA(LS_ERROR, kTag, "ParseConfig Fail due to bad format");
    SVC_LOGA(LS_ERROR, kTag, "%s", e.what());
    return;
  }
  apply_final_defaults();
}

// Members are applied in the order of this code, not of the document, and the first of a wrong
// type throws, leaving those after it unread. The order has meaning: "wearer" in the function
// lists near the end overwrites modes set at the top.
void Config::apply_default_document(const json& doc) {
  (void)doc.get<json::object_t>();  // a top level that is not an object is a type error
  // A member that is present but null counts as there, so the get<>() that follows throws for it.
  auto has = [&](const char* key) { return doc.contains(key); };

  // A string fills the types still without an entry; an object replaces.
  auto mode_rule = [](const json& v, std::map<std::string, std::string>& map,
                      const std::string& other) {
    // emplace never overwrites. With no entries so far, the string "wearer" for the uplink gives
    // internal = "wearer" and 3.5mm, bluetooth and usb = "private".
    if (v.is_string()) {
      map.emplace("internal", v.get<std::string>());
      for (const auto& t : other_device_types()) map.emplace(t, other);
    } else if (v.is_object()) {
      // Collected aside, so a value that is not a string throws before the map has changed. The
      // object replaces the whole map; types it does not name are left to fill().
      std::map<std::string, std::string> replaced;
      for (const auto& [k, m] : v.items()) replaced[k] = m.get<std::string>();
      map = std::move(replaced);
    }
  };
  auto fill = [](auto& map, const auto& value) {
    // Adds only the types still without an entry, so it has to come after the document's own
    // values.
    for (const auto& t : DeviceTypeNames) map.emplace(t, value);
  };
  auto list_of = [](const json& v) {
    // Iteration also covers a single string (one element) and null (none).
    std::vector<std::string> out;
    // A list with an element that is not a string throws as a whole, before the caller's
    // assignment, and the member keeps its former value.
    for (const auto& e : v) out.push_back(e.get<std::string>());
    return out;
  };

  // The per-device member comes second: given as an object it discards what the plain one set,
  // given as a string it only adds missing types.
  if (has("uplink_default_mode")) mode_rule(doc["uplink_default_mode"], uplink_default_mode, "private");
  if (has("uplink_default_mode_per_device"))
    mode_rule(doc["uplink_default_mode_per_device"], uplink_default_mode, "private");
  fill(uplink_default_mode, std::string("private"));
  if (has("downlink_default_mode")) mode_rule(doc["downlink_default_mode"], downlink_default_mode, "disable");
  if (has("downlink_default_mode_per_device"))
    mode_rule(doc["downlink_default_mode_per_device"], downlink_default_mode, "disable");
  fill(downlink_default_mode, std::string("disable"));

  if (has("supported_alg")) supported_alg = list_of(doc["supported_alg"]);
  if (has("debug")) debug = doc["debug"].get<bool>();
  if (has("ui_version")) ui_version = doc["ui_version"].get<std::string>();
  if (has("ui_state")) ui_state = doc["ui_state"].get<std::string>();
  if (has("enable_downlink_monitor")) enable_downlink_monitor = doc["enable_downlink_monitor"].get<bool>();
  if (has("uplink_supported_modes")) uplink_supported_modes = list_of(doc["uplink_supported_modes"]);
  if (has("downlink_supported_modes")) downlink_supported_modes = list_of(doc["downlink_supported_modes"]);
  if (has("algorithm_model_type")) algorithm_model_type = doc["algorithm_model_type"].get<int32_t>();

  if (has("enable_uplink_rawmode")) {
    const json& v = doc["enable_uplink_rawmode"];
    if (v.is_boolean()) {
      const bool b = v.get<bool>();
      // The boolean decides internal and bluetooth only; 3.5mm and usb get true either way. So
      // false gives internal false, 3.5mm true, bluetooth false, usb true, for types without an
      // entry.
      enable_uplink_rawmode.emplace("internal", b);
      enable_uplink_rawmode.emplace("3.5mm", true);
      enable_uplink_rawmode.emplace("bluetooth", b);
      enable_uplink_rawmode.emplace("usb", true);
    } else if (v.is_object()) {
      std::map<std::string, bool> replaced;
      for (const auto& [k, b] : v.items()) replaced[k] = b.get<bool>();
      enable_uplink_rawmode = std::move(replaced);
    }
  }
  if (has("enable_uplink_rawmode_per_device")) {
    const json& v = doc["enable_uplink_rawmode_per_device"];
    if (v.is_boolean()) {
      // Only fills gaps: a boolean here does not change a type that the member above has already
      // decided.
      fill(enable_uplink_rawmode, v.get<bool>());
    } else if (v.is_object()) {
      std::map<std::string, bool> replaced;
      for (const auto& [k, b] : v.items()) replaced[k] = b.get<bool>();
      enable_uplink_rawmode = std::move(replaced);
    }
  }
  fill(enable_uplink_rawmode, false);

  if (has("enable_uplink_effect_filter")) enable_uplink_effect_filter = doc["enable_uplink_effect_filter"].get<bool>();
  if (has("aec_integration")) aec_integration = doc["aec_integration"].get<std::string>();
  if (has("aec_status")) aec_status = doc["aec_status"].get<bool>();
  if (has("algroithm_type")) algroithm_type = doc["algroithm_type"].get<std::string>();
  if (has("supported_alg_types")) supported_alg_types = list_of(doc["supported_alg_types"]);
  if (has("downlink_rawmode_exclusive")) downlink_rawmode_exclusive = doc["downlink_rawmode_exclusive"].get<bool>();
  if (has("enable_aec_in_offmode")) enable_aec_in_offmode = doc["enable_aec_in_offmode"].get<bool>();
  if (has("enable_deepaec")) enable_deepaec = doc["enable_deepaec"].get<bool>();
  if (has("model_files_pre_device_type")) {
    for (const auto& [name, inner] : doc["model_files_pre_device_type"].items()) {
      // A device without a voiceid list, or with a null one, keeps the entry it had; a single
      // string becomes a list of one.
      if (inner.is_object() && inner.contains("voiceid") && !inner["voiceid"].is_null())
        model_files_pre_device_type[name] = list_of(inner["voiceid"]);
    }
  }
  if (has("enable_apo_notification")) enable_apo_notification = doc["enable_apo_notification"].get<bool>();
  // Appends to the list already there, whereas the lists read above replace theirs.
  if (has("inf2install"))
    for (auto& e : list_of(doc["inf2install"])) inf2install.push_back(std::move(e));
  if (has("wfc_cam")) wfc_cam = doc["wfc_cam"].get<bool>();
  if (has("wfc_type")) wfc_type = doc["wfc_type"].get<int32_t>();
  if (has("enable_doa_3d")) enable_doa_3d = doc["enable_doa_3d"].get<bool>();
  if (has("hinge_invalid_dual")) hinge_invalid_dual = doc["hinge_invalid_dual"].get<bool>();
  if (has("ec_vendor_id")) ec_vendor_id = doc["ec_vendor_id"].get<int32_t>();

  // General values: under the four device-type names, then the plain name.
  for (const auto& [name, v] : doc.items()) {
    if (!IsFunctionSettingName(name)) continue;
    std::vector<std::string> names;
    for (const auto& t : DeviceTypeNames) names.push_back(t + "::" + name);
    names.push_back(name);
    for (const auto& n : names) {
      // The JSON type picks the map: true is stored as the int 1, 2 as an int, 2.0 as a double.
      // Arrays, objects and null are passed over.
      if (v.is_boolean() || v.is_number_integer()) {
        store_int_map[n] = {v.get<int32_t>(), "int"};
      } else if (v.is_number_float()) {
        store_double_map[n] = {v.get<double>(), "double"};
      } else if (v.is_string()) {
        store_string_map[n] = {v.get<std::string>(), "string"};
      }
    }
  }

  if (has("supported_external_devices")) {
    for (const auto& [name, list] : doc["supported_external_devices"].items()) {
      const auto names = list_of(list);
      supported_external_devices[name] = std::set<std::string>(names.begin(), names.end());
      // The presence of the bluetooth member is enough; its list may be empty.
      if (name == "bluetooth") tws_supported = true;
    }
  }
  if (has("device_black_lists"))
    for (auto& e : list_of(doc["device_black_lists"])) device_black_lists.insert(std::move(e));

  auto function_object = [&](const json& v) {
    // regex_match needs the whole key to fit: "VID_12ab&PID_34cd" does, in either letter case,
    // while a PID of three or five digits does not. Static, so the pattern is compiled once.
    static const std::regex vid_pid(
        "(VID&[0-9a-fA-F]+_PID&[0-9a-fA-F]{4,4}|VID_[0-9a-fA-F]+&PID_[0-9a-fA-F]{4,4})",
        std::regex::icase | std::regex::optimize);
    for (const auto& [key, list] : v.items()) {
      const auto names = list_of(list);
      const std::set<std::string> set(names.begin(), names.end());
      const size_t wearers = size_t(std::count(names.begin(), names.end(), "wearer"));
      if (IsDeviceTypeName(key)) {
        // A device type sets its own functions, and "internal" the general set as well. "wearer"
        // in the list also makes that the type's default uplink mode, over whatever the mode
        // members chose.
        supported_functions_by_type[key] = set;
        if (key == "internal") supported_functions = set;
        if (wearers) uplink_default_mode[key] = "wearer";
      } else if (std::regex_match(key, vid_pid)) {
        supported_functions_by_device[key] = set;
        // Modes are kept by type, not by device, so one USB device with "wearer" changes the
        // default for all of usb.
        if (wearers) uplink_default_mode["usb"] = "wearer";
      } else if (key == kInternalDeviceId) {
        // Sets the general set only; apply_final_defaults() copies it to the internal type and
        // device if the type has no functions of its own.
        supported_functions = set;
      }
    }
  };
  if (has("supported_functions")) {
    const json& v = doc["supported_functions"];
    // A plain list replaces the general set and names no device type; an object goes through
    // function_object key by key.
    if (v.is_array()) {
      supported_functions.clear();
      for (auto& e : list_of(v)) supported_functions.insert(std::move(e));
    } else if (v.is_object()) {
      function_object(v);
    }
  }
  // Applied after supported_functions, so its entries win where both name the same key. Anything
  // but an object is ignored.
  if (has("supported_functions_per_device") && doc["supported_functions_per_device"].is_object())
    function_object(doc["supported_functions_per_device"]);

  if (has("auto_reg_toast")) auto_reg_toast = doc["auto_reg_toast"].get<bool>();
  if (has("app_monitor")) {
    // Gathered locally: one faulty rule throws before app_rules_read_ is set, and instance() then
    // leaves the shared rules as they are.
    std::vector<AppRule> rules;
    for (const auto& e : doc["app_monitor"]) rules.push_back(e.get<AppRule>());
    app_rules_read_ = std::move(rules);
  }
}

// Fills function sets the document left empty and keeps the others. With supported_functions =
// {"uplink"} and nothing by type, the internal type and device get {"uplink"}, the 3.5mm type gets
// uplink and downlink, and the 3.5mm device gets uplink alone.
void Config::apply_final_defaults() {
  auto& internal = supported_functions_by_type["internal"];
  if (internal.empty()) {
    internal = supported_functions;
    auto& device = supported_functions_by_device[kInternalDeviceId];
    // The device's set is looked at only when its type had none, and one given by the document is
    // kept.
    if (device.empty()) device = supported_functions;
  }
  auto& jack = supported_functions_by_type["3.5mm"];
  if (jack.empty()) {
    jack = {"uplink", "downlink"};
    auto& device = supported_functions_by_device[kJackDeviceId];
    if (device.empty()) {
      device = {"uplink"};
      // The jack device gets downlink only if the general set has it, while the type above gets it
      // regardless.
      if (supported_functions.count("downlink")) device.insert("downlink");
    }
  }
}

// ---- user settings document ----

bool Config::load_user() {
  static constexpr const char* kTag = "Config::load_user";
  const std::string path = user_settings_path();
  if (path.empty()) {
    SVC_LOGA(LS_WARNING, kTag, "no console user, user settings not read");
    return false;
  }
  std::string text;
  int error = 0;
  if (read_whole_file(path, true, &text, &error) != ReadResult::kOk) {
    SVC_LOGA(LS_ERROR, kTag, "%d failed to open config file.", error);
    return false;
  }
  json doc;
  try {
    parse_first_value(text, doc);
  } catch (const json::exception&) {
    SVC_LOGA(LS_ERROR, kTag, "ParseConfig Fail due to bad format");
    return false;
  }
  // A top level such as an array or a number is treated as a document without members, so the two
  // modes below still take their defaults.
  if (!doc.is_object()) doc = json::object();
  const std::string user_folder(platform::folder_of(path));

  try {
    auto has = [&](const char* key) { return doc.contains(key); };
    if (has("debug")) debug = doc["debug"].get<bool>();
    if (has("ui_state")) ui_state = doc["ui_state"].get<std::string>();
    if (has("aec_status")) aec_status = doc["aec_status"].get<bool>();
    if (has("algroithm_type")) algroithm_type = doc["algroithm_type"].get<std::string>();
    if (has("enable_deepaec")) enable_deepaec = doc["enable_deepaec"].get<bool>();
    if (has("enable_speaker_detection")) enable_speaker_detection = doc["enable_speaker_detection"].get<bool>();
    if (has("device_states")) {
      for (const auto& [key, value] : doc["device_states"].items()) {
        // Converted before the table is touched, so a faulty record throws without leaving an
        // empty entry behind.
        DeviceState read = value.get<DeviceState>();
        DeviceState& state = device_states[key];
        state = std::move(read);
        if (!state.status.empty()) continue;
        SVC_LOGA(LS_WARNING, kTag, "%s status empty", key.c_str());
        // Falls back to the default mode of the record's connection type; a type without a default
        // gives an empty status. A stored voiceprint then overrides the result with "voiceid".
        state.status = uplink_default_mode[state.connect_type];
        // The key comes from a file the user can write and becomes part of
        // a path: one that could leave the voiceprint folder gives none.
        const std::string folder = DeviceVoiceprintFolder(user_folder, key);
        if (!folder.empty() && FolderHoldsVoiceprint(folder)) state.status = "voiceid";
      }
    }
    if (has("enable_doa_detection")) enable_doa_detection = doc["enable_doa_detection"].get<bool>();
    if (has("enable_apo_notification")) enable_apo_notification = doc["enable_apo_notification"].get<bool>();
    // Both modes are set even when the file lacks them, then from the default for "internal",
    // which the default document may have changed.
    downlink_mode = has("downlink_mode") ? doc["downlink_mode"].get<std::string>()
                                         : downlink_default_mode["internal"];
    uplink_mode = has("uplink_mode") ? doc["uplink_mode"].get<std::string>()
                                     : uplink_default_mode["internal"];
    // Ints are merged name by name over those of the default document, while the double and string
    // maps below replace theirs whole.
    if (has("store_int_map"))
      for (auto& [name, v] : read_general_values<int32_t>(doc["store_int_map"])) store_int_map[name] = v;
    for (const auto& [name, v] : store_int_map)
      SVC_LOGA(LS_INFO, kTag, "%s:%d", name.c_str(), v.value);
    if (has("store_double_map")) store_double_map = read_general_values<double>(doc["store_double_map"]);
    if (has("store_string_map")) store_string_map = read_general_values<std::string>(doc["store_string_map"]);
  } catch (const json::exception& e) {
    // A member of the wrong type: reading stops, what came before stays.
    SVC_LOGA(LS_ERROR, kTag, "ParseConfig Fail due to bad format");
    SVC_LOGA(LS_ERROR, kTag, "%s", e.what());
    return false;
  }
  return true;
}

// Sets one member of the settings file; the caller holds general_value_lock.
void Config::write_member(const std::string& key, json value) {
  static constexpr const char* kTag = "Config::WriteConfig";
  const std::string path = user_settings_path();
  if (path.empty()) {
    SVC_LOGA(LS_WARNING, kTag, "no console user, %s not written", key.c_str());
    return;
  }
  SVC_LOGA(LS_VERBOSE, kTag, "writeconfig path = %s", path.c_str());
  std::string text;
  int error = 0;
  json doc;
  // The file is read anew for each write, so that only the given member changes and whatever else
  // it holds is kept.
  switch (read_whole_file(path, true, &text, &error)) {
    case ReadResult::kOk:
      try {
        parse_first_value(text, doc);
      } catch (const json::exception&) {
        // Carry on with whatever was read before the error.
        SVC_LOGA(LS_ERROR, kTag, "ParseConfig Fail with bad format");
      }
      break;
    case ReadResult::kMissing:
      // No file yet: the write goes on from a null document and creates the file with this one
      // member.
      break;
    case ReadResult::kRefused:
      SVC_LOGA(LS_ERROR, kTag, "%s is not a regular file, not written", path.c_str());
      return;
    case ReadResult::kFailed:
      // Starting from an empty document here would drop every other member.
      SVC_LOGA(LS_ERROR, kTag, "Failed to open config file: %s", path.c_str());
      return;
  }
  // Null after a missing file, and also after a parse error that came before any value was built.
  if (doc.is_null()) doc = json::object();
  doc[key] = std::move(value);
  const std::string out = doc.dump();
  // A failed write is only logged: callers are not told, and the values in memory are not taken
  // back.
  if (!platform::replace_file(path, out, &error))
    SVC_LOGA(LS_ERROR, kTag, "open qorcgbk failed %d", error);
}

void Config::WriteConfig(std::string key, std::string value) {
  std::lock_guard<std::mutex> g(g_general_value_lock);
  SVC_LOGA(LS_INFO, "Config::WriteConfig", "key = %s, value = %s", key.c_str(), value.c_str());
  write_member(key, json(value));
}

void Config::WriteConfig(std::string key, bool value) {
  std::lock_guard<std::mutex> g(g_general_value_lock);
  SVC_LOGA(LS_INFO, "Config::WriteConfig", "key = %s, value = %d", key.c_str(), value ? 1 : 0);
  write_member(key, json(value));
}

void Config::WriteConfig(std::string key, DeviceStateMap value) {
  std::lock_guard<std::mutex> g(g_general_value_lock);
  SVC_LOGA(LS_INFO, "Config::WriteConfig", "key = %s, value = %d", key.c_str(), int(value.size()));
  json table = json::object();
  // Goes through to_json(), so undecided raw flags are left out. The table replaces the whole
  // stored member; devices missing from value disappear from the file.
  for (const auto& [k, state] : value) table[k] = state;
  write_member(key, std::move(table));
}

template <typename T>
void Config::store_general_value(const std::string& name, const T& value, const char* type) {
  static constexpr const char* kTag = "Config::set_general_value";
  std::lock_guard<std::mutex> g(g_general_value_lock);
  // type is both the tag stored with the value and part of the member name: "int" gives
  // "store_int_map". It must be int, double or string, matching T, or a later load would not find
  // the value.
  const std::string member = std::string("store_") + type + "_map";
  auto set_in_memory = [&] {
    // Taken while g_general_value_lock is held, the same order as in instance() and
    // UpdateDeviceStates; the reverse order could deadlock with them.
    std::lock_guard<std::mutex> m(g_member_lock);
    if constexpr (std::is_same_v<T, int32_t>) store_int_map[name] = {value, type};
    else if constexpr (std::is_same_v<T, double>) store_double_map[name] = {value, type};
    else store_string_map[name] = {value, type};
  };
  const std::string path = user_settings_path();
  if (path.empty()) {
    SVC_LOGA(LS_WARNING, kTag, "no console user, %s kept in memory only", name.c_str());
    // Without a user the value still holds for this process, until the next load replaces the
    // object.
    set_in_memory();
    return;
  }
  SVC_LOGA(LS_VERBOSE, kTag, "writeconfig path = %s", path.c_str());
  json doc;
  std::string text;
  int error = 0;
  switch (read_whole_file(path, true, &text, &error)) {
    case ReadResult::kMissing:
      break;
    case ReadResult::kRefused:
    case ReadResult::kFailed:
      SVC_LOGA(LS_ERROR, kTag, "Failed to open config file: %s", path.c_str());
      // Returns before set_in_memory(): if the file exists but cannot be used, neither memory nor
      // file changes.
      return;
    case ReadResult::kOk:
      // An existing but empty file is refused, whereas a missing one is started from a null
      // document.
      if (text.empty()) {
        SVC_LOGA(LS_ERROR, kTag, "Config file is empty or invalid size");
        return;
      }
      try {
        // Stricter than parse_first_value: text after the first value is an error here, and the
        // write is given up instead of going on with a partial document.
        doc = json::parse(text);
      } catch (const json::exception&) {
        SVC_LOGA(LS_ERROR, kTag, "ParseConfig Fail with bad format");
        return;
      }
      break;
  }
  // operator[] turns a null document or member into an object, so this also creates the map on
  // first use; other names in it are kept.
  doc[member][name] = {{"type", type}, {"value", value}};
  // Memory is updated before the file is replaced, so a failed write leaves the new value in force
  // until the next load.
  set_in_memory();
  const std::string out = doc.dump();
  if (!platform::replace_file(path, out, &error))
    SVC_LOGA(LS_ERROR, kTag, "open qorcgbk failed %d", error);
}

void Config::set_general_value(const std::string& name, const int32_t& value) {
  store_general_value(name, value, "int");
}
void Config::set_general_value(const std::string& name, const double& value) {
  store_general_value(name, value, "double");
}
void Config::set_general_value(const std::string& name, const std::string& value) {
  store_general_value(name, value, "string");
}

// ---- device states ----

void UpdateDeviceStates(Config* config, std::string key, std::string status,
                        std::string prev_status, std::string enable_raw,
                        std::string prev_enable_raw, std::string connect_type) {
  // Held across the change and the write so that two updates reach the file
  // in the order they changed the table.
  std::lock_guard<std::mutex> writes(Config::general_value_lock());
  // A copy of the table, taken under the member lock, lets the JSON be built and the file written
  // without blocking readers.
  DeviceStateMap table;
  {
    auto members = Config::lock_members();
    auto it = config->device_states.find(key);
    const bool is_new = it == config->device_states.end();
    if (is_new) it = config->device_states.emplace(key, DeviceState{}).first;
    DeviceState& s = it->second;
    // Looks the connection type up with find(), so that an unknown type yields the fallback
    // without adding an entry to the map.
    auto type_value = [&](const auto& map, auto fallback) {
      const auto found = map.find(connect_type);
      return found == map.end() ? fallback : found->second;
    };
    // An empty text means no change: a known device keeps its status, and only a new one takes its
    // type's default mode.
    if (!status.empty()) {
      s.status = status;
    } else if (is_new) {
      s.status = type_value(config->uplink_default_mode, std::string());
    }
    if (!prev_status.empty()) s.prev_status = prev_status;
    s.key = key;
    // Unlike the states, the connection type is replaced even by an empty text.
    s.connect_type = connect_type;
    const int32_t raw_default = type_value(config->enable_uplink_rawmode, false) ? 1 : 0;
    auto apply_raw = [&](const std::string& text, int32_t& flag) {
      // Any text other than "true" means 0. With an empty text a decided flag stays, while -1
      // takes the type's default: for usb with raw mode on, -1 becomes 1 and 0 stays 0.
      if (!text.empty()) flag = text == "true" ? 1 : 0;
      else if (flag == -1) flag = raw_default;
    };
    apply_raw(enable_raw, s.enable_raw);
    apply_raw(prev_enable_raw, s.prev_enable_raw);
    table = config->device_states;
  }
  json doc = json::object();
  for (const auto& [k, state] : table) doc[k] = state;
  SVC_LOGA(LS_INFO, "Config::WriteConfig", "key = %s, value = %d", "device_states", int(table.size()));
  // Calls write_member directly because WriteConfig would lock general_value_lock, already held
  // here, a second time.
  config->write_member("device_states", std::move(doc));
}

// ---- tests ----

#include "ConfigTesting.h"

void ConfigTestAccess::reset() {
  // Copied on the first call only, and every later call restores that copy; the first reset()
  // therefore has to come before an instance() call that loads other rules.
  static const std::vector<AppRule> initial_rules = DefaultCommunicationApps;
  std::lock_guard<std::mutex> build(g_config_lock);
  std::lock_guard<std::mutex> members(g_member_lock);
  // Assigned into the shared object, so pointers a test already holds stay valid and see the
  // defaults.
  Config::global() = Config(Config::Defaults{});
  DefaultCommunicationApps = initial_rules;
  CONFIG_DIR = "C:\\Windows\\System32\\QorvakConfig\\";
  // The next instance() call searches for the folder and reads both documents again.
  g_loaded = false;
}
