// LoadUserPerferencesToContext: every endpoint's mode from the user's stored
// device states, else the default of its device type and functions.
#include "user_preferences.h"

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Config.h"
#include "RpcServer.h"
#include "ServiceContext.h"
#include "audio_device_utils.h"
#include "common/helpers.h"
#include "device_queries.h"
#include "rpc_log.h"

namespace {

constexpr const char* kFn = "LoadUserPerferencesToContext";

// A type missing from the table gives an empty mode, which the callers store as the status.
std::string mode_of(const std::map<std::string, std::string>& table, const std::string& type) {
  auto it = table.find(type);
  return it == table.end() ? std::string() : it->second;
}

// A type missing from the table counts as raw mode off.
bool raw_of(const std::map<std::string, bool>& table, const std::string& type) {
  auto it = table.find(type);
  return it != table.end() && it->second;
}

// A capture endpoint's default: the type's uplink mode, narrowed by what the
// device can do.
void default_capture(const Config& c, const std::string& endpoint, const std::string& type,
                     const std::set<std::string>& functions, DeviceState& state) {
  // Returns before enable_raw is touched, so a device without functions keeps the value it had.
  if (functions.empty()) {
    state.status = "environmental";
    MODE_LOG(LS_TRACE, kFn, "%s funcs size 0 return environmental", endpoint.c_str());
    return;
  }
  state.status = mode_of(c.uplink_default_mode, type);
  // The order of these two checks matters, as the first can feed the second: "wearer" on a device
  // with neither function becomes "private" and then "environmental". Modes other than these two
  // pass unchanged.
  if (state.status == "wearer" && !functions.count("wearer")) state.status = "private";
  if (state.status == "private" && !functions.count("uplink")) {
    state.status = "environmental";
    MODE_LOG(LS_TRACE, kFn, "%s no uplink return environmental", endpoint.c_str());
  }
  // Depends on the type alone, so it is set even when the mode was narrowed to "environmental".
  state.enable_raw = raw_of(c.enable_uplink_rawmode, type) ? 1 : 0;
}

void default_render(const Config& c, const std::string& type, const std::set<std::string>& functions,
                    DeviceState& state) {
  // A render device that cannot do downlink is disabled whatever its type's default says.
  state.status = functions.count("downlink") ? mode_of(c.downlink_default_mode, type) : "disable";
}

// The stored states of the user, by device key and direction.
void load_stored(ServiceContext& context, const Config& c) {
  // Flow 0 is render and 1 is capture; both lists go through the same loop, which asks for the
  // direction again to build the key.
  std::vector<std::string> endpoints = audio_device_utils::enum_endpoints_from_registry(0);
  for (std::string& id : audio_device_utils::enum_endpoints_from_registry(1))
    endpoints.push_back(std::move(id));
  for (const std::string& endpoint : endpoints) {
    uint32_t type = audio_device_utils::kDeviceTypeUnclassified;
    // An endpoint that cannot be classified is skipped, and an entry it already has stays as it
    // was.
    if (!audio_device_utils::get_device_type(endpoint, type)) continue;
    std::string key;
    // The internal device and the jack have fixed keys; other types are told apart by hardware id.
    if (type == uint32_t(QORVAK::DEV_TYPE_Unknown))
      key = kInternalDeviceId;
    else if (type == uint32_t(QORVAK::DEV_TYPE_3Point5mm))
      key = kJackDeviceId;
    else
      key = get_device_hwid(endpoint);
    // Without this, devices lacking an id would all share the key "_capture" or "_render" and take
    // over each other's mode.
    if (key.empty()) continue;
    const int flow = audio_device_utils::get_dataflow_from_endpoint(endpoint);
    // The suffix separates the two halves of one headset: VID_0B0E&PID_24C8 stores its microphone
    // under VID_0B0E&PID_24C8_capture. An endpoint with neither direction is skipped.
    if (flow == 1)
      key += "_capture";
    else if (flow == 0)
      key += "_render";
    else
      continue;

    MODE_LOG(LS_VERBOSE, kFn, "LoadUserPerferencesToContext shwid = %s", key.c_str());
    auto stored = c.device_states.find(key);
    if (stored != c.device_states.end()) {
      MODE_LOG(LS_VERBOSE, kFn, "LoadUserPerferencesToContext found shwid = %s, (*it).second.status = %s",
               key.c_str(), stored->second.status.c_str());
      auto known = context.device_states.find(endpoint);
      if (known != context.device_states.end()) {
        // Only the modes and raw flags are taken over, so what the context has recorded about the
        // device, such as its functions and connect type, is not replaced by the stored copy.
        DeviceState& state = known->second;
        state.status = stored->second.status;
        state.prev_status = stored->second.prev_status;
        state.enable_raw = stored->second.enable_raw;
        state.prev_enable_raw = stored->second.prev_enable_raw;
        state.key = endpoint;
      } else {
        // Nothing is known of this endpoint yet, so the whole stored state is used. Its key
        // becomes the endpoint id, because the context's table goes by endpoint and not by device
        // key.
        DeviceState copy = stored->second;
        copy.key = endpoint;
        context.device_states.emplace(endpoint, std::move(copy));
      }
      continue;
    }
    MODE_LOG(LS_VERBOSE, kFn, "LoadUserPerferencesToContext not found shwid = %s", key.c_str());
    const std::set<std::string> functions = _GetFunctionsByEndpoint(endpoint);
    const std::string type_text = DeviceTypeToString(static_cast<QORVAK::DeviceType>(type));
    DeviceState& state = context.device_states[endpoint];
    if (flow == 1) {
      state.key = endpoint;
      default_capture(c, endpoint, type_text, functions, state);
    } else {
      default_render(c, type_text, functions, state);
    }
  }
}

// No stored states: the defaults of the endpoints already known, by what
// the context recorded of them.
void load_defaults(ServiceContext& context, const Config& c) {
  // Adds no entries, and leaves those whose data_flow is neither 0 nor 1 unchanged.
  for (auto& [endpoint, state] : context.device_states) {
    if (state.data_flow == 1)
      default_capture(c, endpoint, state.connect_type, state.functions, state);
    else if (state.data_flow == 0)
      default_render(c, state.connect_type, state.functions, state);
  }
}

}  // namespace

// Without a configuration it returns before touching the context.
void LoadUserPerferencesToContext(ServiceContext& context) {
  MODE_LOG(LS_VERBOSE, kFn, "LoadUserPerferencesToContext...");
  Config* config = Config::instance();
  if (!config) return;
  // A copy: the endpoint work below calls parts that take the
  // configuration's member lock themselves.
  const Config c = config->snapshot();
  std::lock_guard lk(context.endpoint_state_lock);
  // One stored state is enough to take the first path, where endpoints without a stored state of
  // their own still get defaults by live queries.
  if (!c.device_states.empty())
    load_stored(context, c);
  else
    load_defaults(context, c);

  {
    // Taken while endpoint_state_lock is held, and released before values_lock; code that needs
    // several of these locks must keep to this order to avoid a deadlock.
    std::lock_guard settings(context.settings_lock);
    context.debug = c.debug;
    context.aec_status = c.aec_status;
    context.enable_deepaec = c.enable_deepaec;
    context.algroithm_type = c.algroithm_type;
    context.ui_state = c.ui_state;
    context.enable_speaker_detection = c.enable_speaker_detection;
    context.enable_doa_detection = c.enable_doa_detection;
    context.enable_apo_notification = c.enable_apo_notification;
    context.uplink_mode = c.uplink_mode;
    context.downlink_mode = c.downlink_mode;
  }
  std::lock_guard values(context.values_lock);
  // insert does not overwrite: if the context holds 5 under a name and the configuration 7, the 5
  // stays.
  context.int_values.insert(c.store_int_map.begin(), c.store_int_map.end());
  context.double_values.insert(c.store_double_map.begin(), c.store_double_map.end());
  context.string_values.insert(c.store_string_map.begin(), c.store_string_map.end());
  for (const auto& [name, v] : context.int_values)
    MODE_LOG(LS_INFO, kFn, "%s:%d", name.c_str(), v.value);
}
