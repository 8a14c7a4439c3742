// GeneralSet and GeneralGet (named, typed values shared by the service's
// clients) and the raw-mode commands of the capture and render sides.
#include <cmath>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Config.h"
#include "RegistryHelper.h"
#include "RpcServer.h"
#include "ServiceContext.h"
#include "audio_device_utils.h"
#include "commands.h"
#include "json_members.h"
#include "device_queries.h"
#include "rpc_log.h"

using nlohmann::json;

namespace {

constexpr const char* kRawMode = "{9E90EA20-B493-4FD1-A1A8-7E1361A956CF}";
constexpr const char* kDefaultMode = "{C18E2F7E-933D-4965-B7D1-1EEF228D2AF3}";
constexpr const char* kSdkCallerOfValues = "qorvak_voiceid_register";

json request_of(const char16_t* buffer) { return json::parse(RpcRequestText(buffer)); }

using cmdjson::member;

// 302 is the JSON library's own number for a type error, so a refusal raised here is the same
// exception that get<T>() throws. The handlers do not catch it.
[[noreturn]] void type_error(const char* expected, const json& value) {
  throw json::type_error::create(302, std::string("type must be ") + expected + ", but is " + value.type_name(),
                                 &value);
}

// "int" takes a number or a boolean, a fraction cut toward zero. A fraction
// outside the 32-bit range has no value to cut to and is refused like a
// value of the wrong type.
int32_t int_value_of(const json& v) {
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    // The negated form also refuses NaN, which fails both comparisons. The cut comes first:
    // 2147483647.9 becomes 2147483647 and passes, 2147483648.0 is refused. Casting an out-of-range
    // double to int32_t would be undefined behaviour.
    if (!(d >= double(std::numeric_limits<int32_t>::min()) && d <= double(std::numeric_limits<int32_t>::max())))
      type_error("a number in the 32-bit range", v);
    return int32_t(d);
  }
  if (!v.is_number() && !v.is_boolean()) type_error("number", v);
  return v.get<int32_t>();
}

double double_value_of(const json& v) {
  // Stricter than int_value_of: a boolean is no number to the JSON library, so true is a type
  // error here and 1 there.
  if (!v.is_number()) type_error("number", v);
  return v.get<double>();
}

// Type "internal" and name "voice__gain" give "internal::voice__gain". Without a device type the
// bare name is the key, an entry separate from the typed ones.
std::string key_of(const std::string& device_type, const std::string& name) {
  return device_type.empty() ? name : device_type + "::" + name;
}

RpcResult GeneralSet(const char16_t* buffer) {
  const json doc = request_of(buffer);
  std::string name, endpoint, type, device_type;
  if (const json* m = member(doc, "name")) name = m->get<std::string>();
  if (const json* m = member(doc, "endpoint")) {
    endpoint = m->get<std::string>();
    device_type = GetEndpointDeviceTypeName(endpoint);
  }
  // An empty endpoint: the default capture endpoint's functions decide.
  const std::set<std::string> functions = _GetFunctionsByEndpoint(endpoint);
  // The part before the first "__" is the function that must be available: "voice__gain__left"
  // gives "voice". Without "__", find returns npos and the whole name is taken. This check comes
  // before the parameter checks, so an unavailable function is answered as not supported even when
  // type or value is missing.
  const std::string function = name.substr(0, name.find("__"));
  if (functions.empty() || !functions.count(function)) return {RPC_STATUS_NOT_SUPPORTED, nullptr};

  if (const json* m = member(doc, "type")) type = m->get<std::string>();
  if (name.empty() || type.empty()) return {RPC_STATUS_BAD_PARAMETERS, nullptr};
  const json* value = member(doc, "value");
  if (!value) return {RPC_STATUS_BAD_PARAMETERS, nullptr};
  bool persisted = false;
  if (const json* m = member(doc, "persisted")) persisted = m->get<bool>();
  const std::string key = key_of(device_type, name);

  ServiceContext& c = GetServiceContext();
  Config* config = nullptr;
  if (type == "int") {
    // Conversion comes before the lock and the table write, so a value of the wrong type throws
    // and leaves the old entry in place. The double and string branches keep the same order.
    const int32_t v = int_value_of(*value);
    {
      std::lock_guard lk(c.values_lock);
      c.int_values[key] = {v, "int"};
    }
    // Written after values_lock is released. Without a Config instance the value stays in memory
    // only and the request still succeeds.
    if (persisted && (config = Config::instance())) config->set_general_value(key, v);
  } else if (type == "double") {
    const double v = double_value_of(*value);
    {
      std::lock_guard lk(c.values_lock);
      c.double_values[key] = {v, "double"};
    }
    if (persisted && (config = Config::instance())) config->set_general_value(key, v);
  } else if (type == "string") {
    const std::string v = value->get<std::string>();
    {
      std::lock_guard lk(c.values_lock);
      c.string_values[key] = {v, "string"};
    }
    if (persisted && (config = Config::instance())) config->set_general_value(key, v);
  } else {
    return {RPC_STATUS_BAD_PARAMETERS, nullptr};
  }
  // Reached only once a value is stored; the refusals above return or throw first.
  if (const json* m = member(doc, "should_notf_sdk"); m && m->get<bool>())
    RegistryHelper::SetGlobleEvent(kSdkCallerOfValues);
  return {};
}

RpcResult GeneralGet(const char16_t* buffer) {
  const json doc = request_of(buffer);
  std::string name, type, endpoint, device_type;
  if (const json* m = member(doc, "name")) name = m->get<std::string>();
  if (const json* m = member(doc, "type")) type = m->get<std::string>();
  if (const json* m = member(doc, "endpoint")) endpoint = m->get<std::string>();
  if (!endpoint.empty()) device_type = GetEndpointDeviceTypeName(endpoint);
  if (name.empty() || type.empty()) return {RPC_STATUS_BAD_PARAMETERS, nullptr};

  ServiceContext& c = GetServiceContext();
  // Names with this marker are answered from the endpoint's record instead of the value tables, so
  // they need an endpoint. The type must be non-empty to get here but does not affect the answer.
  if (name.find("__audio_enhancement") != std::string::npos) {
    if (endpoint.empty()) return {RPC_STATUS_BAD_PARAMETERS, nullptr};
    std::lock_guard lk(c.endpoint_state_lock);
    DeviceState& state = c.query_record(endpoint);
    // -1 means not known yet: the device is asked and the answer written back through the
    // reference, so a later call that finds 0 or 1 skips the query. Any result other than 1 is
    // kept as 0.
    if (state.audio_enhancement == -1)
      state.audio_enhancement = audio_device_utils::get_audio_enhancement(endpoint) == 1 ? 1 : 0;
    return {RPC_STATUS_OK, json{{"value", state.audio_enhancement}}};
  }

  const std::string key = key_of(device_type, name);
  // Null stands for no entry; a stored 0 or empty text is not null and is answered. Each type has
  // its own table, so a value set as "int" is not found when asked for as "double".
  json found;
  {
    std::lock_guard lk(c.values_lock);
    if (type == "int") {
      if (auto it = c.int_values.find(key); it != c.int_values.end()) found = it->second.value;
    } else if (type == "double") {
      if (auto it = c.double_values.find(key); it != c.double_values.end()) found = it->second.value;
    } else if (type == "string") {
      if (auto it = c.string_values.find(key); it != c.string_values.end()) found = it->second.value;
    } else {
      return {RPC_STATUS_BAD_PARAMETERS, nullptr};
    }
  }
  if (found.is_null()) return {RPC_STATUS_NOT_SUPPORTED, nullptr};
  return {RPC_STATUS_OK, json{{"value", std::move(found)}}};
}

// Sets one endpoint's uplink raw switch in memory and stores it with the
// device's capture record (nothing stored without a device key).
void set_uplink_raw(const std::string& endpoint, bool raw) {
  ServiceContext& c = GetServiceContext();
  // Held until the Config update is done, so two callers switching the same endpoint cannot leave
  // memory and the stored record with different values.
  std::lock_guard lk(c.endpoint_state_lock);
  DeviceState& state = c.device_states[endpoint];
  state.enable_raw = state.prev_enable_raw = raw ? 1 : 0;
  Config* config = Config::instance();
  if (!config) return;
  const std::string key = get_device_hwid(endpoint);
  if (key.empty()) return;
  UpdateDeviceStates(config, key + "_capture", "", "", BoolText(raw), BoolText(raw),
                     GetEndpointDeviceTypeName(endpoint));
}

// An absent CALLER gives empty text, which the handlers still pass to SetGlobleEvent. They call
// this before changing any state, so a CALLER that is not text throws with nothing changed.
std::string caller_of(const json& doc, const char* tag) {
  const json* m = member(doc, "CALLER");
  if (!m) return "";
  std::string caller = m->get<std::string>();
  MODE_LOG(LS_VERBOSE, tag, "find caller");
  return caller;
}

RpcResult EnableUpLinkRawmodeEffect(const char16_t* buffer) {
  const json doc = request_of(buffer);
  const std::string caller = caller_of(doc, "EnableUpLinkRawmodeEffect");
  std::string endpoint;
  if (const json* m = member(doc, "endpoint")) endpoint = m->get<std::string>();
  const json* m = member(doc, "raw_mode");
  // Without raw_mode the request succeeds, changes nothing and raises no event;
  // EnableRawmodeEffectByEndpoint answers bad parameters instead.
  if (!m) return {};
  const bool raw = m->get<bool>();
  if (!endpoint.empty()) {
    set_uplink_raw(endpoint, raw);
  } else {
    ServiceContext& c = GetServiceContext();
    std::lock_guard lk(c.endpoint_state_lock);
    // The ids are copied first because set_uplink_raw indexes device_states itself, which should
    // not happen while the table is being iterated. Only endpoints that already have a record are
    // switched.
    std::vector<std::string> endpoints;
    for (const auto& [id, state] : c.device_states) endpoints.push_back(id);
    for (const std::string& id : endpoints) set_uplink_raw(id, raw);
  }
  RegistryHelper::SetGlobleEvent(caller);
  return {};
}

RpcResult EnableRawmodeEffectByEndpoint(const char16_t* buffer) {
  constexpr const char* kTag = "EnableRawmodeEffectByEndpoint";
  const json doc = request_of(buffer);
  const std::string caller = caller_of(doc, kTag);
  std::string endpoint;
  if (const json* m = member(doc, "endpoint")) endpoint = m->get<std::string>();
  if (endpoint.empty()) {
    MODE_LOG(LS_WARNING, kTag, "expected a endpointid here");
    return {RPC_STATUS_BAD_PARAMETERS, nullptr};
  }
  const json* m = member(doc, "raw_mode");
  if (!m) {
    MODE_LOG(LS_WARNING, kTag, "expected the rawmode here");
    return {RPC_STATUS_BAD_PARAMETERS, nullptr};
  }
  set_uplink_raw(endpoint, m->get<bool>());
  RegistryHelper::SetGlobleEvent(caller);
  return {};
}

// GetUpLinkRawmodeEffect calls this with endpoint_state_lock held, so the lock order is
// endpoint_state_lock, then settings_lock. Code taking both the other way round could deadlock.
bool type_default_raw(const std::string& endpoint) {
  const std::string type = GetEndpointDeviceTypeName(endpoint);
  ServiceContext& c = GetServiceContext();
  std::lock_guard lk(c.settings_lock);
  return c.uplink_rawmode_per_device[type];
}

RpcResult GetUpLinkRawmodeEffect(const char16_t* buffer) {
  const json doc = request_of(buffer);
  std::string endpoint;
  if (const json* m = member(doc, "endpoint")) endpoint = m->get<std::string>();
  if (endpoint.empty()) endpoint = audio_device_utils::get_default_dev_endpointid(1);
  if (endpoint.empty()) {
    MODE_LOG(LS_ERROR, "GetUpLinkRawmodeEffect", "could not get a deviceid");
    return {RPC_STATUS_BAD_PARAMETERS, nullptr};
  }
  ServiceContext& c = GetServiceContext();
  bool raw = false;
  {
    std::lock_guard lk(c.endpoint_state_lock);
    auto it = c.device_states.find(endpoint);
    // No record: the type's default. Enhancement 1: the record's own switch, or the type's default
    // while that is -1. Enhancement 0 or -1: raw stays false, even when enable_raw is 1.
    if (it == c.device_states.end())
      raw = type_default_raw(endpoint);
    else if (it->second.audio_enhancement == 1)
      raw = it->second.enable_raw == -1 ? type_default_raw(endpoint) : it->second.enable_raw == 1;
  }
  return {RPC_STATUS_OK, json{{"raw_mode", raw}}};
}

RpcResult EnableDownLinkRawmodeEffect(const char16_t* buffer) {
  const json doc = request_of(buffer);
  if (const json* m = member(doc, "raw_mode")) {
    const bool raw = m->get<bool>();
    ServiceContext& c = GetServiceContext();
    std::lock_guard lk(c.settings_lock);
    // One flag serves the whole downlink side, and it is set in memory only.
    c.downlink_raw_mode = raw;
  }
  return {};
}

RpcResult GetDownLinkRawmodeEffect(const char16_t*) {
  ServiceContext& c = GetServiceContext();
  std::lock_guard lk(c.settings_lock);
  return {RPC_STATUS_OK, json{{"raw_mode", c.downlink_raw_mode}}};
}

RpcResult RemoveDownlinkRawmodeCounter(const char16_t* buffer) {
  const json doc = request_of(buffer);
  uint32_t apo_id = 0;
  if (const json* m = member(doc, "apo_id")) apo_id = JsonToUint32(*m);
  std::string mode;
  if (const json* m = member(doc, "processing_mode")) mode = m->get<std::string>();
  // Picks the counter table: 0 for raw, 1 for default, -1 for any other text. The match is exact,
  // letter case included. With -1 nothing is erased and the answer is still OK.
  int set = mode == kRawMode ? 0 : mode == kDefaultMode ? 1 : -1;
  if (set >= 0) {
    ServiceContext& c = GetServiceContext();
    std::lock_guard lk(c.sessions_lock);
    // The id is looked up as a signed number: 4294967295 erases the entry under -1. An absent
    // apo_id reads as 0.
    c.mode_counters[size_t(set)].erase(int32_t(apo_id));
  }
  return {};
}

}  // namespace

void RegisterGeneralValueCommands() {
  RegisterRpcHandler("GeneralSet", &GeneralSet);
  RegisterRpcHandler("GeneralGet", &GeneralGet);
}

void RegisterRawModeCommands() {
  RegisterRpcHandler("EnableUpLinkRawmodeEffect", &EnableUpLinkRawmodeEffect);
  RegisterRpcHandler("EnableRawmodeEffectByEndpoint", &EnableRawmodeEffectByEndpoint);
  RegisterRpcHandler("GetUpLinkRawmodeEffect", &GetUpLinkRawmodeEffect);
  RegisterRpcHandler("EnableDownLinkRawmodeEffect", &EnableDownLinkRawmodeEffect);
  RegisterRpcHandler("GetDownLinkRawmodeEffect", &GetDownLinkRawmodeEffect);
  RegisterRpcHandler("RemoveDownlinkRawmodeCounter", &RemoveDownlinkRawmodeCounter);
}
