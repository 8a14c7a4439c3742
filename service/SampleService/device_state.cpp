// The device-state callback: brings an endpoint's entry in the context up to
// date and decides its processing mode the first time it is seen.
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>

#include "Config.h"
#include "RpcServer.h"
#include "SampleService.h"
#include "ServiceContext.h"
#include "audio_device_utils.h"
#include "common/helpers.h"
#include "device_queries.h"
#include "logging/logging.h"
#include "platform/ipc.h"
#include "usb_headset.h"

namespace {

constexpr const char* kTag = "CSampleService::UpdateDeviceState";
constexpr int kUserPollMs = 1000;

// What the configuration says for one device type and stored-state key.
struct Defaults {
  // Kept apart from the modes because an empty mode has two meanings: no configuration at all,
  // where the callers use fixed defaults, or a configuration with no entry for this type, where
  // the mode stays empty.
  bool have_config = false;
  std::string uplink_mode;
  std::string downlink_mode;
  bool uplink_raw = false;
  std::optional<DeviceState> stored;
};

// Copies everything out while the configuration's lock is held, so the callers can use the result
// after it is released. A type or key that is not listed leaves its field at the initial value.
Defaults defaults_for(const std::string& type, const std::string& stored_key) {
  Defaults d;
  Config* config = Config::instance();
  if (!config) return d;
  d.have_config = true;
  auto lk = Config::lock_members();
  if (auto it = config->uplink_default_mode.find(type); it != config->uplink_default_mode.end())
    d.uplink_mode = it->second;
  if (auto it = config->downlink_default_mode.find(type); it != config->downlink_default_mode.end())
    d.downlink_mode = it->second;
  if (auto it = config->enable_uplink_rawmode.find(type); it != config->enable_uplink_rawmode.end())
    d.uplink_raw = it->second;
  if (auto it = config->device_states.find(stored_key); it != config->device_states.end())
    d.stored = it->second;
  return d;
}

// A USB device whose key names its ids keeps "wearer" only when it is a
// headset by its USB terminals or by the endpoint's form factor.
bool is_usb_device_without_headset(const std::string& endpoint, const std::string& device_key) {
  static const std::regex ids("VID_([0-9A-Fa-f]+)&PID_([0-9A-Fa-f]+)",
                              std::regex::ECMAScript | std::regex::icase);
  std::smatch m;
  // The whole key must match: "VID_1234&PID_5678" does, the same text with a suffix does not. Keys
  // of any other form answer false, so "wearer" is kept for them.
  if (!std::regex_match(device_key, m, ids)) return false;
  const std::optional<uint32_t> vid = ParseHexNumber(m[1].str());
  const std::optional<uint32_t> pid = ParseHexNumber(m[2].str());
  if (!vid || !pid) return false;
  const int headset = is_usb_headset(uint16_t(*pid), uint16_t(*vid));
  // Both 0 and -1 mean the terminals did not show a headset; the form factor then has the last
  // word.
  return (headset == 0 || headset == -1) && !audio_device_utils::is_headset_by_formfactor(endpoint);
}

// Picks the first status in the order: no usable function, stored record, configured default. The
// early return for an empty function set leaves prev_status as it was.
void decide_capture(const std::string& endpoint, const std::string& type_text,
                    const std::string& device_key, const Defaults& d, DeviceState& state) {
  const std::set<std::string>& f = state.functions;
  if (f.empty()) {
    state.status = "environmental";
    SVC_LOGA(LS_TRACE, kTag, "%s funcs size 0 return environmental", endpoint.c_str());
    return;
  }
  if (!f.count("uplink") && !f.count("speaker_extraction") && !f.count("wearer") &&
      !f.count("distance_aware")) {
    state.status = "environmental";
    SVC_LOGA(LS_TRACE, kTag, "%s funcs size 0 return environmental", endpoint.c_str());
  } else if (d.stored) {
    state.status = state.prev_status = d.stored->status;
    // A stored -1 is read as raw mode off.
    state.enable_raw = state.prev_enable_raw = d.stored->enable_raw == -1 ? 0 : d.stored->enable_raw;
  } else {
    SVC_LOGA(LS_TRACE, kTag, "%s default mode %s", type_text.c_str(), d.uplink_mode.c_str());
    state.status = d.have_config ? d.uplink_mode : "private";
    // The order of these two tests matters, since one fallback feeds the next. A default of
    // "wearer" with only "speaker_extraction" available becomes "private" here and then
    // "environmental", because "uplink" is missing too.
    if (state.status == "wearer" && !f.count("wearer")) state.status = "private";
    if (state.status == "private" && !f.count("uplink")) {
      state.status = "environmental";
      SVC_LOGA(LS_TRACE, kTag, "%s no uplink return environmental", endpoint.c_str());
    }
    state.enable_raw = state.prev_enable_raw = d.uplink_raw ? 1 : 0;
  }
  // Runs after both branches, so a stored "wearer" is checked as well as a default one.
  if (state.status == "wearer" && is_usb_device_without_headset(endpoint, device_key)) {
    SVC_LOGA(LS_INFO, kTag, "not a usb headset ,set to private mode");
    state.status = "private";
  }
  // Set again because the status may have been lowered since the stored value was copied.
  state.prev_status = state.status;
}

// Render has no raw mode to decide. Without "downlink" the stored record is ignored and
// prev_status is left alone.
void decide_render(const Defaults& d, DeviceState& state) {
  if (!state.functions.count("downlink")) {
    state.status = "disable";
    return;
  }
  if (d.stored)
    state.status = d.stored->status;
  else
    state.status = d.have_config ? d.downlink_mode : "disable";
  state.prev_status = state.status;
}

}  // namespace

void CSampleService::UpdateDeviceState(std::string endpoint, int data_flow, QORVAK::DeviceType type) {
  // The monitor may start before anyone logs on; a stop ends the wait and
  // the call does nothing.
  while (QORVAK::GetCurrentUserAppDataPath().empty()) {
    if (stopping_event().wait(kUserPollMs) == platform::ipc::kWaitObject0) return;
  }

  ServiceContext& c = GetServiceContext();
  // Held to the end, so two callbacks cannot both decide the mode of one endpoint. defaults_for
  // takes the configuration's lock inside this one; taking them in the opposite order elsewhere
  // could deadlock.
  std::lock_guard lk(c.endpoint_state_lock);
  std::string device_key;
  if (type == QORVAK::DEV_TYPE_Unknown)
    device_key = kInternalDeviceId;
  else if (type == QORVAK::DEV_TYPE_3Point5mm)
    device_key = kJackDeviceId;
  else
    device_key = get_device_hwid(endpoint);
  if (!device_key.empty()) RememberDeviceKey(endpoint, device_key, type);

  std::set<std::string> functions = _GetFunctionsByEndpoint(endpoint);
  const int enhancement = audio_device_utils::get_audio_enhancement(endpoint) == 1 ? 1 : 0;
  const std::string type_text = DeviceTypeToString(type);

  // Creates an entry with an empty status for a new endpoint. The reference is used only while the
  // lock is held.
  DeviceState& state = c.device_states[endpoint];
  state.functions = std::move(functions);
  state.connect_type = type_text;
  state.data_flow = data_flow;
  state.audio_enhancement = enhancement;
  // The fields above are refreshed on every call, but a non-empty status means the mode was
  // already decided and must not be overwritten.
  if (!state.status.empty()) return;
  if (data_flow != 0 && data_flow != 1) return;

  // The id, not the argument, names the stored record.
  const int id_flow = audio_device_utils::get_dataflow_from_endpoint(endpoint);
  // Flow 1 gives the device key plus "_capture", flow 0 plus "_render"; any other answer leaves
  // the bare key.
  const std::string stored_key = device_key + (id_flow == 1 ? "_capture" : id_flow == 0 ? "_render" : "");
  const Defaults d = defaults_for(type_text, stored_key);
  if (data_flow == 1)
    decide_capture(endpoint, type_text, device_key, d, state);
  else
    decide_render(d, state);
}
