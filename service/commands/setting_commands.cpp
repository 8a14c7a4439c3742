/*
 * Holds the commands that read and change single settings of the service context. Most handlers
 * are made by two factories: bool_setter builds the switches, which update the context and then
 * the user settings, and getter builds the readers, which answer with one member. Both work under
 * settings_lock, as do the two hand-written setters; IsMeetingMode reads another table under
 * values_lock. RegisterSettingCommands ties the command names to these handlers.
 */
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>

#include "Config.h"
#include "RpcServer.h"
#include "ServiceContext.h"
#include "commands.h"
#include "json_members.h"

using nlohmann::json;

namespace {

json request_of(const char16_t* buffer) { return json::parse(RpcRequestText(buffer)); }

// The member when the request is an object that has it; null otherwise.
using cmdjson::member;

// Without a Config nothing is stored, but the caller's change to the context stands.
template <typename T>
void store(const char* key, T value) {
  if (Config* config = Config::instance()) config->WriteConfig(key, value);
}

// A boolean switch: the request member, the context member, the key of the
// user settings and whether the current value is stored without a member.
struct BoolSwitch {
  // The request member and the settings key may differ: SetDeepAECStatus reads "deepaec" and
  // stores "enable_deepaec".
  const char* request_member;
  bool ServiceContext::*field;
  const char* key;
  bool store_always;
};

// The returned handler keeps its own copy of the switch, so the temporary passed at registration
// may go away.
RpcHandler bool_setter(BoolSwitch s) {
  return [s](const char16_t* buffer) {
    const json doc = request_of(buffer);
    const json* m = member(doc, s.request_member);
    // Type-checked before anything changes.
    const std::optional<bool> value = m ? std::optional<bool>(m->get<bool>()) : std::nullopt;
    // For a switch without store_always, a request lacking the member changes and stores nothing.
    if (!value && !s.store_always) return RpcResult{};
    ServiceContext& c = GetServiceContext();
    // Held across the write so the file ends with the value the context holds.
    std::lock_guard lk(c.settings_lock);
    if (value) c.*s.field = *value;
    // Writes what the context now holds, which is the old value when the request had no member.
    store(s.key, bool(c.*s.field));
    return RpcResult{};
  };
}

RpcResult SetAlgType(const char16_t* buffer) {
  const json doc = request_of(buffer);
  const json* m = member(doc, "algroithm_type");
  // Read before the lock is taken and the context touched, so a value that is not text throws with
  // nothing changed.
  const std::optional<std::string> value =
      m ? std::optional<std::string>(m->get<std::string>()) : std::nullopt;
  ServiceContext& c = GetServiceContext();
  std::lock_guard lk(c.settings_lock);
  if (value) c.algroithm_type = *value;
  // Runs without the member too, storing the current type again.
  store("algroithm_type", c.algroithm_type);
  return RpcResult{};
}

RpcResult SetDOADetectionAngle(const char16_t* buffer) {
  const json doc = request_of(buffer);
  const json* m = member(doc, "angle");
  if (!m) return {RPC_STATUS_BAD_PARAMETERS, nullptr};
  // Numbers only: the library would also turn a boolean into a double.
  if (!m->is_number())
    throw json::type_error::create(302, std::string("type must be number, but is ") + m->type_name(), m);
  const double angle = m->get<double>();
  ServiceContext& c = GetServiceContext();
  std::lock_guard lk(c.settings_lock);
  // Kept in the context only; unlike the other setters here, this one does not write the user
  // settings.
  c.doa_detection_angle = angle;
  return RpcResult{};
}

// A get command: one member built from the context under its lock.
template <typename F>
RpcHandler getter(const char* name, F value) {
  // Name and function are captured by value. The name is a bare pointer, so it must outlive the
  // handler, as the string literals used at registration do.
  return [name, value](const char16_t*) {
    ServiceContext& c = GetServiceContext();
    json content = json::object();
    {
      // Covers only the copying of the value; the answer is returned after the lock is released.
      std::lock_guard lk(c.settings_lock);
      content[name] = value(c);
    }
    return RpcResult{RPC_STATUS_OK, std::move(content)};
  };
}

RpcResult IsMeetingMode(const char16_t*) {
  ServiceContext& c = GetServiceContext();
  bool meeting = false;
  {
    std::lock_guard lk(c.values_lock);
    // A value that has not been recorded counts as not in a meeting. Using find leaves the table
    // unchanged, where operator[] would add an entry.
    auto it = c.int_values.find("uplink__meeting_mode");
    meeting = it != c.int_values.end() && it->second.value != 0;
  }
  return {RPC_STATUS_OK, json{{"is_meeting_mode", meeting}}};
}

}  // namespace

void RegisterSettingCommands() {
  using C = ServiceContext;
  RegisterRpcHandler("EnableAPONotification",
                     bool_setter({"enable", &C::enable_apo_notification, "enable_apo_notification", false}));
  RegisterRpcHandler("EnableDOADetection",
                     bool_setter({"enable_doa_detection", &C::enable_doa_detection, "enable_doa_detection", false}));
  RegisterRpcHandler("EnableSpeakerDetection",
                     bool_setter({"enable_speaker_detection", &C::enable_speaker_detection,
                                  "enable_speaker_detection", false}));
  // The last argument is store_always: a request without "aec_status" still writes the context's
  // current value to the user settings.
  RegisterRpcHandler("SetAECStatus", bool_setter({"aec_status", &C::aec_status, "aec_status", true}));
  RegisterRpcHandler("SetDeepAECStatus",
                     bool_setter({"deepaec", &C::enable_deepaec, "enable_deepaec", true}));
  RegisterRpcHandler("SetAlgType", &SetAlgType);
  RegisterRpcHandler("SetDOADetectionAngle", &SetDOADetectionAngle);

  RegisterRpcHandler("GetAECIntegration", getter("aec_integration", [](C& c) { return c.aec_integration; }));
  // Reports the effective state: while ui_state is "disable" the answer is false, though the
  // stored switch keeps its value and shows again once ui_state changes. GetDeepAECStatus follows
  // the same rule.
  RegisterRpcHandler("GetAECStatus", getter("aec_status", [](C& c) {
                       return c.ui_state == "disable" ? false : c.aec_status;
                     }));
  RegisterRpcHandler("GetAlgModelType",
                     getter("algorithm_model_type", [](C& c) { return c.algorithm_model_type; }));
  RegisterRpcHandler("GetAlgType", getter("algroithm_type", [](C& c) { return c.algroithm_type; }));
  RegisterRpcHandler("GetDOADetectSwitchState",
                     getter("enable_doa_detection", [](C& c) { return c.enable_doa_detection; }));
  RegisterRpcHandler("GetDOADetectionAngle", getter("angle", [](C& c) { return c.doa_detection_angle; }));
  RegisterRpcHandler("GetDeepAECStatus", getter("deepaec", [](C& c) {
                       return c.ui_state == "disable" ? false : c.enable_deepaec;
                     }));
  RegisterRpcHandler("GetEnableDownlinkMonitor",
                     getter("enable_downlink_monitor", [](C& c) { return c.enable_downlink_monitor; }));
  RegisterRpcHandler("GetSpeakerDetcSwitchState",
                     getter("enable_speaker_detection", [](C& c) { return c.enable_speaker_detection; }));
  RegisterRpcHandler("GetSupportedAlgTypes", getter("supported_alg_types", [](C& c) {
                       return json(c.supported_alg_types);  // [] when empty
                     }));
  RegisterRpcHandler("GetUIState", getter("ui_state", [](C& c) { return c.ui_state; }));
  RegisterRpcHandler("GetUIVersion", getter("ui_version", [](C& c) { return c.ui_version; }));
  RegisterRpcHandler("IsMeetingMode", &IsMeetingMode);
}
