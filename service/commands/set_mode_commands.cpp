// SetMode and ResetMode: the user's mode choices per endpoint, per
// direction and for the global enhancement switch, kept in the context and
// stored in the user settings.
//
// Every walk and change of the context's endpoint table holds
// endpoint_state_lock, so a mode change never interleaves with the
// device-state callback or the loading of the user's preferences.
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "Config.h"
#include "ProcessHelper.h"
#include "RegistryHelper.h"
#include "RpcServer.h"
#include "ServiceContext.h"
#include "audio_device_utils.h"
#include "common/launch_token.h"
#include "default_mode.h"
#include "device_queries.h"
#include "json_members.h"
#include "rpc_log.h"
#include "voiceid_notice.h"
#include "voiceprint_folders.h"

using nlohmann::json;

namespace {

constexpr const char* kSetModeTag = "SetMode";
constexpr const char* kResetModeTag = "ResetMode";
constexpr int kCapture = 1;
constexpr int kRender = 0;

using cmdjson::member;
using cmdjson::text_member;

const char* suffix_of(int flow) { return flow == kCapture ? "_capture" : "_render"; }

// Stores an endpoint's mode with its device's record; false (nothing
// stored) when the id is not of that flow or has no device key.
bool store_mode(const std::string& endpoint, int flow, const std::string& mode,
                const std::string& connect_type) {
  const std::string key = get_device_hwid(endpoint);
  if (audio_device_utils::get_dataflow_from_endpoint(endpoint) != flow || key.empty()) return false;
  Config* config = Config::instance();
  if (!config) return false;
  UpdateDeviceStates(config, key + suffix_of(flow), mode, mode, "", "", connect_type);
  return true;
}

void write_setting(const char* name, const std::string& value) {
  if (Config* config = Config::instance()) config->WriteConfig(name, value);
}

void set_context_text(std::string ServiceContext::*field, const std::string& value) {
  ServiceContext& c = GetServiceContext();
  std::lock_guard lk(c.settings_lock);
  c.*field = value;
}

// The older all-endpoints forms store a mode the same way but log a miss
// as an error.
void apply_mode(const std::string& endpoint, DeviceState& state, const std::string& mode, int flow) {
  state.status = state.prev_status = mode;
  if (!store_mode(endpoint, flow, mode, state.connect_type))
    MODE_LOG(LS_ERROR, kSetModeTag,
             flow == kCapture ? "expect uplink endpoint here" : "expect downlink endpoint here");
}

int _set_mode_v1_uplink(const std::string& mode) {
  set_context_text(&ServiceContext::uplink_mode, mode);
  write_setting("uplink_mode", mode);
  int status = RPC_STATUS_OK;
  ServiceContext& c = GetServiceContext();
  std::lock_guard lk(c.endpoint_state_lock);
  for (auto& [id, state] : c.device_states) {
    if (state.data_flow != kCapture) continue;
    const bool internal = state.connect_type == "internal";
    std::string applied = mode;
    if (mode == "shared") {
      if (!state.functions.count("uplink")) {
        status = RPC_STATUS_MODE_NOT_ALLOWED;
        continue;
      }
      if (!internal) applied = "private";
    } else if (mode == "private" && !state.functions.count("uplink")) {
      status = RPC_STATUS_MODE_NOT_ALLOWED;
      continue;
    } else if ((mode == "voiceid" && !has_voiceprint(id)) ||
               (mode == "special" && !state.functions.count("special"))) {
      if (internal) {
        status = RPC_STATUS_MODE_NOT_ALLOWED;
        continue;
      }
      applied = "private";
    }
    apply_mode(id, state, applied, kCapture);
  }
  return status;
}

// A render entry without "downlink" makes the answer 401 whatever entries
// follow it in the table.
int _set_mode_v1_downlink(const std::string& mode) {
  set_context_text(&ServiceContext::downlink_mode, mode);
  write_setting("downlink_mode", mode);
  int status = RPC_STATUS_OK;
  ServiceContext& c = GetServiceContext();
  std::lock_guard lk(c.endpoint_state_lock);
  for (auto& [id, state] : c.device_states) {
    if (state.data_flow != kRender) continue;
    if (!state.functions.count("downlink")) {
      status = RPC_STATUS_MODE_NOT_ALLOWED;
      continue;
    }
    apply_mode(id, state, mode, kRender);
  }
  return status;
}

bool uplink_mode_fits(const std::string& mode, const std::string& endpoint, const DeviceState& state) {
  if (mode == "shared") return state.connect_type == "internal" && state.functions.count("uplink");
  if (mode == "private") return state.functions.count("uplink");
  if (mode == "voiceid") return has_voiceprint(endpoint);
  if (mode == "special") return state.functions.count("special");
  if (mode == "distance_aware") return state.functions.count("distance_aware");
  return true;
}

// The endpoint's entry when it is known and of the given flow; null (with a
// warning) otherwise. The caller holds the endpoint table's lock.
DeviceState* entry_of_flow(ServiceContext& c, const std::string& endpoint, int flow) {
  auto it = c.device_states.find(endpoint);
  if (it == c.device_states.end()) {
    MODE_LOG(LS_WARNING, kSetModeTag, "unkonwn endpoint id");
    return nullptr;
  }
  DeviceState& state = it->second;
  if (state.data_flow != flow) {
    const bool uplink = flow == kCapture;
    MODE_LOG(LS_WARNING, kSetModeTag, "set %s mode does't accept %s endpoint: %d",
             uplink ? "uplink" : "downlink", uplink ? "render" : "capture", int(state.data_flow));
    return nullptr;
  }
  return &state;
}

// *show_notice: the new voice-ID model toast is due (for the caller to
// start once the table is released).
int set_endpoint_uplink(std::string mode, const std::string& endpoint, bool* show_notice) {
  ServiceContext& c = GetServiceContext();
  std::lock_guard lk(c.endpoint_state_lock);
  DeviceState* entry = entry_of_flow(c, endpoint, kCapture);
  if (!entry) return RPC_STATUS_BAD_PARAMETERS;
  DeviceState& state = *entry;
  if (mode == "private" && state.functions.count("wearer") && WearerUiUnaware(state.connect_type))
    mode = "wearer";
  if (!uplink_mode_fits(mode, endpoint, state)) return RPC_STATUS_MODE_NOT_ALLOWED;
  if (mode == "voiceid") *show_notice = notf_new_voiceid_model(endpoint);

  state.prev_status = state.status = mode;
  // A self-learned voice lives in memory only.
  if (mode != "self_learned_voiceid") {
    if (!store_mode(endpoint, kCapture, mode, state.connect_type))
      MODE_LOG(LS_WARNING, kSetModeTag, "expect uplink endpoint here");
    write_setting("uplink_mode", mode);
  }
  set_context_text(&ServiceContext::uplink_mode, mode);
  return RPC_STATUS_OK;
}

int set_endpoint_downlink(const std::string& mode, const std::string& endpoint) {
  ServiceContext& c = GetServiceContext();
  std::lock_guard lk(c.endpoint_state_lock);
  DeviceState* entry = entry_of_flow(c, endpoint, kRender);
  if (!entry) return RPC_STATUS_BAD_PARAMETERS;
  DeviceState& state = *entry;
  if (!state.functions.count("downlink")) return RPC_STATUS_MODE_NOT_ALLOWED;
  state.status = state.prev_status = mode;
  if (!store_mode(endpoint, kRender, mode, state.connect_type))
    MODE_LOG(LS_WARNING, kSetModeTag, "expect downlink endpoint here");
  write_setting("downlink_mode", mode);
  set_context_text(&ServiceContext::downlink_mode, mode);
  return RPC_STATUS_OK;
}

// The toast runs on its own; nothing waits for it.
void start_new_model_notice() {
  CreateProcessFromService("qorvak_herald.exe", {"new_voiceid_model", NotifierLaunchToken()});
}

// Puts one entry back to its connect type's default. A device without key
// stores nothing: a record under the bare suffix would be found by every
// keyless device.
void reset_entry(const std::string& endpoint, DeviceState& state, int flow) {
  const std::string mode = DeviceTypeDefaultMode(flow, state.connect_type);
  state.status = mode;
  const std::string key = get_device_hwid(endpoint);
  if (key.empty()) {
    MODE_LOG(LS_WARNING, kResetModeTag, "no device key for %s, state not stored", endpoint.c_str());
    return;
  }
  if (Config* config = Config::instance())
    UpdateDeviceStates(config, key + suffix_of(flow), mode, "", "", "", state.connect_type);
}

RpcResult ResetMode(const char16_t* buffer) {
  const std::string raw = RpcRequestText(buffer);
  const json doc = json::parse(raw);
  MODE_LOG(LS_VERBOSE, kResetModeTag, "ReSetMode %s", raw.c_str());
  const bool one = member(doc, "endpoint") != nullptr;
  const std::string endpoint = text_member(doc, "endpoint");

  RpcResult result{RPC_STATUS_OK, nullptr};
  ServiceContext& c = GetServiceContext();
  std::lock_guard lk(c.endpoint_state_lock);
  if (!one) {
    for (auto& [id, state] : c.device_states) {
      if (state.data_flow == kCapture) {
        reset_entry(id, state, kCapture);
        delete_voiceprint_files(id);
      } else if (state.data_flow == kRender) {
        reset_entry(id, state, kRender);
      }
    }
    return result;
  }
  auto it = c.device_states.find(endpoint);
  if (it == c.device_states.end() ||
      (it->second.data_flow != kCapture && it->second.data_flow != kRender))
    result.status = RPC_STATUS_BAD_PARAMETERS;
  else
    reset_entry(endpoint, it->second, it->second.data_flow);
  // The voiceprint folder belongs to the device key, so a render endpoint
  // takes its device's microphone voiceprint with it.
  delete_voiceprint_files(endpoint);
  return result;
}

}  // namespace

RpcResult SetMode(const char16_t* buffer) {
  const std::string raw = RpcRequestText(buffer);
  const json doc = json::parse(raw);
  const std::string link = text_member(doc, "link");
  const std::string endpoint = text_member(doc, "endpoint");
  std::string caller;
  if (member(doc, "CALLER")) {
    MODE_LOG(LS_VERBOSE, kSetModeTag, "find caller");
    caller = text_member(doc, "CALLER");
  }
  MODE_LOG(LS_TRACE, kSetModeTag, "SetMode %s", raw.c_str());

  RpcResult result{RPC_STATUS_OK, 0};
  if (link != "uplink" && link != "downlink" && link != "both") return result;
  const json* mode_member = member(doc, "mode");
  if (!mode_member) return result;
  const std::string mode = mode_member->get<std::string>();

  if (link == "both") {
    if (mode == "enable" || mode == "disable") {
      set_context_text(&ServiceContext::ui_state, mode);
      write_setting("ui_state", mode);
    }
    RegistryHelper::SetGlobleEvent(caller);
    return result;
  }
  const bool uplink = link == "uplink";
  if (!member(doc, "endpoint")) {
    result.status = uplink ? _set_mode_v1_uplink(mode) : _set_mode_v1_downlink(mode);
    RegistryHelper::SetGlobleEvent(caller);
    return result;
  }
  bool show_notice = false;
  result.status = uplink ? set_endpoint_uplink(mode, endpoint, &show_notice)
                         : set_endpoint_downlink(mode, endpoint);
  if (show_notice) start_new_model_notice();
  if (result.status == RPC_STATUS_OK) RegistryHelper::SetGlobleEvent(caller);
  return result;
}

void RegisterModeCommands() {
  RegisterRpcHandler("SetMode", &SetMode);
  RegisterRpcHandler("ResetMode", &ResetMode);
}
