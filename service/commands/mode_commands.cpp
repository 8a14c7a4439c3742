// GetMode: the effective mode of one stream, from the endpoint's record,
// the user's global modes, the configuration, the shared state document,
// the attached USB devices and the hinge angle.
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>

#include "Config.h"
#include "HingeSensorObj.h"
#include "RpcServer.h"
#include "ServiceContext.h"
#include "audio_device_utils.h"
#include "commands.h"
#include "json_members.h"
#include "device_queries.h"
#include "downlink_gating.h"
#include "get_mode.h"
#include "shared_state.h"
#include "platform/rpc.h"
#include "rpc_log.h"
#include "side_devices.h"
#include "usb_headset.h"

using nlohmann::json;

namespace {

constexpr const char* kFn = "GetMode";

using cmdjson::member;

// Copies of the two fields the rules read, so they can be used after endpoint_state_lock is
// released.
struct StoredRecord {
  std::string status;
  std::string connect_type;
};

// The endpoint's record when the table holds it.
std::optional<StoredRecord> find_record(ServiceContext& c, const std::string& endpoint) {
  // Uses find, not operator[], so asking about an unknown endpoint adds no record.
  std::lock_guard lk(c.endpoint_state_lock);
  auto it = c.device_states.find(endpoint);
  if (it == c.device_states.end()) return std::nullopt;
  return StoredRecord{it->second.status, it->second.connect_type};
}

// The record by index: one is made with the defaults when the table has
// none (so an unknown endpoint's enhancement reads as not on).
struct IndexedRecord {
  int32_t audio_enhancement = -1;
  bool auto_registration = false;
};
IndexedRecord record_by_index(ServiceContext& c, const std::string& endpoint) {
  std::lock_guard lk(c.endpoint_state_lock);
  const DeviceState& state = c.query_record(endpoint);
  return {state.audio_enhancement, state.voiceid_self_learned};
}

// What the rules read of the configuration, in one look.
struct ConfigView {
  bool wfc = false;
  bool hinge_invalid_dual = false;
  bool uplink_effect_filter = false;
};
ConfigView config_view() {
  ConfigView v;
  if (Config* config = Config::instance()) {
    auto lk = Config::lock_members();
    // One lock covers the three reads, so the flags belong to the same moment. Without a Config
    // instance all stay false.
    v.wfc = config->wfc_cam && config->wfc_activate.load() == 1;
    v.hinge_invalid_dual = config->hinge_invalid_dual;
    v.uplink_effect_filter = config->enable_uplink_effect_filter;
  }
  return v;
}

struct Globals {
  std::string ui_state;
  std::string uplink_mode;
  std::string downlink_mode;
};
Globals globals(ServiceContext& c) {
  std::lock_guard lk(c.settings_lock);
  return {c.ui_state, c.uplink_mode, c.downlink_mode};
}

bool headset_is_default_mic(ServiceContext& c) {
  std::lock_guard lk(c.headset_lock);
  return c.headset_status.headset_is_default_mic;
}

// True when the endpoint's device key names USB ids whose attached device
// is no headset, by its terminals and by the endpoint's form factor.
bool usb_reports_no_headset(const std::string& endpoint, bool ignore_case) {
  // Both patterns take hex digits in either case and differ only in the letters of VID_ and PID_:
  // "vid_1234&pid_00ab" matches any_case alone. app_uplink ignores case, apo_uplink does not.
  static const std::regex exact("VID_([0-9A-Fa-f]+)&PID_([0-9A-Fa-f]+)");
  static const std::regex any_case("VID_([0-9A-Fa-f]+)&PID_([0-9A-Fa-f]+)",
                                   std::regex::ECMAScript | std::regex::icase);
  const std::string key = get_device_hwid(endpoint);
  std::smatch m;
  // A key without USB ids gives false, which leaves a "wearer" mode as it is in the callers.
  if (!std::regex_search(key, m, ignore_case ? any_case : exact)) return false;
  // A digit run too long for 32 bits names no device we could ask about.
  const std::optional<uint32_t> vid = ParseHexNumber(m[1].str());
  const std::optional<uint32_t> pid = ParseHexNumber(m[2].str());
  if (!vid || !pid) return false;
  // The product id goes first, then the vendor id. Both 0 and -1 count as no headset, but the
  // endpoint's form factor, asked only then, can still overrule them.
  const int headset = is_usb_headset(uint16_t(*pid), uint16_t(*vid));
  return (headset == 0 || headset == -1) && !audio_device_utils::is_headset_by_formfactor(endpoint);
}

// A folded internal device past 150 degrees is shared by everyone in front
// of it.
void hinge_rule(const std::string& type, const ConfigView& cfg, std::string& mode) {
  if (type != "internal" || !cfg.hinge_invalid_dual || mode == "environmental") return;
  const std::shared_ptr<CHingeSensorObj> sensor = GetHingeSensor();
  if (!sensor) return;
  // The angle starts at 0, so a sensor that writes nothing leaves the mode alone. So does exactly
  // 150; 151 gives "shared".
  uint32_t angle = 0, accuracy = 4;
  sensor->GetHingeState(angle, accuracy);
  if (angle > 150) mode = "shared";
}

// Only an explicit "uplink_effect": false gives true. An empty document or a missing member leaves
// the effect on, while malformed JSON or a value that is not a boolean throws out of GetMode.
bool uplink_effect_off() {
  const std::string text = ReadSharedDocument();
  if (text.empty()) {
    MODE_LOG(LS_WARNING, kFn, "ReadFromSharedMemory empty");
    return false;
  }
  const json doc = json::parse(text);
  const json* effect = member(doc, "uplink_effect");
  return effect && !effect->get<bool>();
}

// has_endpoint tells that the member was sent, even as empty text: "endpoint": "" takes the record
// path, and only a request without the member uses the global modes.
struct Request {
  std::string link;
  std::string endpoint;
  bool has_endpoint = false;
  DownlinkRequest downlink;
};

std::string app_uplink(ServiceContext& c, const Request& r, const std::string& type, bool enabled,
                       const ConfigView& cfg, const Globals& g) {
  MODE_LOG(LS_TRACE, kFn, "%s", r.endpoint.c_str());
  if (!enabled) return "environmental";
  std::string mode;
  if (r.has_endpoint) {
    if (std::optional<StoredRecord> record = find_record(c, r.endpoint)) {
      mode = record->status;
      MODE_LOG(LS_TRACE, kFn, "app_uplink mode %s", mode.c_str());
      // With wfc on, an internal device recorded as "self_learned_voiceid" becomes "shared" here,
      // before the renaming below could turn it into "private".
      if (mode != "environmental" && record->connect_type == "internal" && cfg.wfc) mode = "shared";
    }
    // Checked only when an endpoint was sent, and it overrides the recorded status; 0 and -1 both
    // end here.
    if (record_by_index(c, r.endpoint).audio_enhancement != 1) return "environmental";
  } else if (headset_is_default_mic(c)) {
    mode = g.uplink_mode == "environmental" ? "environmental" : "private";
  } else {
    mode = cfg.wfc && g.uplink_mode == "private" ? "shared" : g.uplink_mode;
  }
  if (mode == "self_learned_voiceid") mode = "private";
  if (mode == "wearer") {
    if (WearerUiUnaware(type)) {
      mode = "private";
      MODE_LOG(LS_TRACE, kFn, "wearer__ui_aware is false set wearer mode to private");
    }
    if (usb_reports_no_headset(r.endpoint, true)) {
      MODE_LOG(LS_TRACE, kFn, "not a usb headset return private mode");
      mode = "private";
    }
  }
  // Runs last so that it can still turn a "private" set by the steps above into "shared".
  hinge_rule(type, cfg, mode);
  return mode;
}

std::string apo_uplink(ServiceContext& c, const Request& r, const std::string& type, bool enabled,
                       const ConfigView& cfg, const Globals& g) {
  if (!enabled || record_by_index(c, r.endpoint).audio_enhancement != 1) return "environmental";
  // The shared document is read only when the filter is configured.
  if (cfg.uplink_effect_filter && uplink_effect_off()) return "environmental";
  std::string mode;
  if (r.has_endpoint) {
    if (std::optional<StoredRecord> record = find_record(c, r.endpoint)) {
      mode = record->status;
      // "private" survives only on an internal device with wfc off; any other connect_type becomes
      // "shared" and so misses the change to "voiceid" below.
      if (mode == "private" && (cfg.wfc || record->connect_type != "internal")) mode = "shared";
    }
  } else {
    mode = (headset_is_default_mic(c) || cfg.wfc) && g.uplink_mode != "environmental" ? "shared"
                                                                                       : g.uplink_mode;
  }
  // The APO is told "voiceid" where app_uplink answers "private" for the same record.
  if (mode == "self_learned_voiceid") mode = "voiceid";
  if (mode == "private" && record_by_index(c, r.endpoint).auto_registration) mode = "voiceid";
  if (mode == "wearer" && usb_reports_no_headset(r.endpoint, false)) {
    MODE_LOG(LS_INFO, kFn, "not a usb headset return shared mode");
    mode = "shared";
  }
  hinge_rule(type, cfg, mode);
  return mode;
}

std::string app_downlink(ServiceContext& c, const Request& r, bool enabled, const Globals& g) {
  if (!enabled) return "disable";
  // Without an endpoint the global mode is answered as it stands, with no enhancement check.
  if (!r.has_endpoint) return g.downlink_mode;
  std::string mode;
  if (std::optional<StoredRecord> record = find_record(c, r.endpoint)) mode = record->status;
  if (record_by_index(c, r.endpoint).audio_enhancement != 1) mode = "disable";
  return mode;
}

DownlinkAnswer apo_downlink(ServiceContext& c, const Request& r, bool enabled, const Globals& g) {
  // Off is decided before the gating, so GateDownlink does not run and the process name is
  // answered empty.
  if (!enabled || record_by_index(c, r.endpoint).audio_enhancement != 1) return {"disable", ""};
  std::string stored;
  if (!r.has_endpoint) {
    stored = g.downlink_mode;
  } else if (std::optional<StoredRecord> record = find_record(c, r.endpoint)) {
    stored = record->status;
  }
  return GateDownlink(c, r.downlink, stored);
}

}  // namespace

// Reads the request, takes one copy of the configuration flags and global modes, and lets the
// function for the link choose the mode. The rules work on those copies, so a setting changed
// meanwhile affects the next request, not this one.
RpcResult GetMode(const char16_t* buffer) {
  const json doc = json::parse(RpcRequestText(buffer));
  Request r;
  if (const json* m = member(doc, "link")) r.link = m->get<std::string>();
  if (const json* m = member(doc, "endpoint")) {
    r.endpoint = m->get<std::string>();
    r.has_endpoint = true;
  }
  if (const json* m = member(doc, "apo_associated_process")) {
    r.downlink.process_name = m->get<std::string>();
    // size() counts bytes. The refusal comes before any service state is read, and only the length
    // is logged.
    if (r.downlink.process_name.size() > kMaxProcessNameChars) {
      MODE_LOG(LS_ERROR, kFn, "process name of %zu characters refused", r.downlink.process_name.size());
      return {RPC_STATUS_BAD_PARAMETERS, nullptr};
    }
  }
  if (const json* m = member(doc, "processing_mode")) {
    r.downlink.processing_mode = m->get<std::string>();
    r.downlink.has_processing_mode = true;
  }
  if (const json* m = member(doc, "apo_id")) r.downlink.apo_id = JsonToUint32(*m);
  // Over the socket the server has decided whether the caller takes part;
  // a call from inside the service does.
  r.downlink.from_participant =
      !platform::rpc::current_caller() || platform::rpc::current_caller_takes_part();

  ServiceContext& c = GetServiceContext();
  // The default endpoint stands in for an empty one in this check only; the type and the rules
  // still see the endpoint as sent.
  const bool supported = is_device_supported(
      r.endpoint.empty() ? audio_device_utils::get_default_dev_endpointid(1) : r.endpoint);
  const std::string type = GetEndpointDeviceTypeName(r.endpoint);
  MODE_LOG(LS_INFO, kFn, "is_supported = %d", int(supported));
  const ConfigView cfg = config_view();
  const Globals g = globals(c);
  const bool enabled = supported && g.ui_state != "disable";

  std::string mode;
  std::string process;
  if (r.link == "app_uplink") {
    mode = app_uplink(c, r, type, enabled, cfg, g);
  } else if (r.link == "apo_uplink") {
    mode = apo_uplink(c, r, type, enabled, cfg, g);
  } else if (r.link == "app_downlink") {
    mode = app_downlink(c, r, enabled, g);
  } else if (r.link == "apo_downlink") {
    DownlinkAnswer answer = apo_downlink(c, r, enabled, g);
    mode = std::move(answer.mode);
    process = std::move(answer.process_name);
  }

  // Reached with an empty recorded or global mode, or an unknown link. Uplink falls back to
  // "environmental" and downlink to "disable"; an unknown link is answered OK with an empty mode.
  if (mode.empty()) {
    if (r.link == "app_uplink" || r.link == "apo_uplink")
      mode = "environmental";
    else if (r.link == "app_downlink" || r.link == "apo_downlink")
      mode = "disable";
    MODE_LOG(LS_WARNING, kFn, "unkonwn endpoint return off mode");
  }
  MODE_LOG(LS_TRACE, kFn, "GetMode return %s", mode.c_str());
  return {RPC_STATUS_OK, json{{"mode", mode}, {"apo_associated_process", process}}};
}

void RegisterGetModeCommand() { RegisterRpcHandler("GetMode", &GetMode); }
