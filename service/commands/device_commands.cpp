/*
 * Answers client queries about audio endpoints, the headset, sensors and supported modes, each as
 * a small JSON object. The handlers that use shared data copy it out of the service context or the
 * configuration under that group's lock, release the lock and build the answer from the copy.
 * Registry reads, device classification and sensor calls therefore run with none of these locks
 * held. Two queries also change the context: the headset query refreshes a field of its record,
 * and the monitor speaker query takes an entry off a queue.
 */
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "Config.h"
#include "HidDeviceControl.h"
#include "HingeSensorObj.h"
#include "RegistryHelper.h"
#include "RpcServer.h"
#include "ServiceContext.h"
#include "commands.h"
#include "device_queries.h"
#include "logging/logging.h"
#include "side_devices.h"

using nlohmann::json;

namespace {


json request_of(const char16_t* buffer) { return json::parse(RpcRequestText(buffer)); }

// A text member when the request is an object that has it; a member of
// another type throws the JSON type error the dispatcher answers.
std::optional<std::string> optional_text_member(const json& doc, const char* name) {
  // A request that is valid JSON but no object, such as an array, counts as one without the
  // member; a member that is present as null still throws.
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find(name);
  if (it == doc.end()) return std::nullopt;
  return it->get<std::string>();
}

RpcResult CheckTWSSupport(const char16_t*) {
  bool supported = false;
  if (Config* config = Config::instance()) {
    auto lk = Config::lock_members();
    supported = config->tws_supported;
  }
  return {RPC_STATUS_OK, json{{"is_supported", supported}}};
}

RpcResult CheckDeviceSupport(const char16_t* buffer) {
  // A missing endpoint is looked up as the empty id, so the client gets an answer rather than an
  // error.
  const std::string endpoint = optional_text_member(request_of(buffer), "endpoint").value_or("");
  return {RPC_STATUS_OK, json{{"is_supported", is_device_supported(endpoint)}}};
}

const char* connection_text(int32_t type) {
  switch (type) {
    case QORVAK::DEV_TYPE_3Point5mm: return "3.5mm";
    case QORVAK::DEV_TYPE_Bluetooth: return "BT";
    case QORVAK::DEV_TYPE_USB: return "USB";
    case QORVAK::DEV_TYPE_HDMI: return "hdmi";
    default: return "unknown";  // the internal device and anything unclassified
  }
}

RpcResult GetDeviceType(const char16_t* buffer) {
  const std::optional<std::string> endpoint = optional_text_member(request_of(buffer), "endpoint");
  int32_t type = QORVAK::DEV_TYPE_Unknown;
  if (endpoint) {
    std::string stored;
    {
      ServiceContext& context = GetServiceContext();
      std::lock_guard lk(context.endpoint_state_lock);
      auto it = context.device_states.find(*endpoint);
      if (it != context.device_states.end()) stored = it->second.connect_type;
    }
    // The recorded type wins. The endpoint is classified only when it has no record or the
    // record's type is empty, and by then the state lock is released.
    if (!stored.empty()) {
      type = StringToDeviceType(stored);
    } else {
      // Set before the call, so that a classification that writes nothing still leaves a defined
      // value to translate.
      auto classified = static_cast<QORVAK::DeviceType>(255);
      ClassifyDeviceType(*endpoint, classified);
      type = classified;
    }
  }
  return {RPC_STATUS_OK, json{{"connection_type", connection_text(type)}}};
}

RpcResult GetHIDFromEndpoint(const char16_t* buffer) {
  const std::optional<std::string> endpoint = optional_text_member(request_of(buffer), "endpoint");
  // Unlike GetDeviceType, which answers "unknown" here, this query treats a missing endpoint as a
  // bad request; an empty one is passed on to the look-up.
  if (!endpoint) return {RPC_STATUS_BAD_PARAMETERS, json{{"hid", nullptr}}};
  return {RPC_STATUS_OK, json{{"hid", get_device_hwid(*endpoint)}}};
}

RpcResult GetHeadSetStatus(const char16_t*) {
  HeadsetStatus status;
  {
    // The device monitor writes the record under the same lock: the answer
    // is one consistent record.
    ServiceContext& context = GetServiceContext();
    std::lock_guard lk(context.headset_lock);
    HeadsetStatus& record = context.headset_status;
    // The text is derived from the connection type on each query and written back into the shared
    // record, so the lock has to cover this write as well as the copy.
    record.headset = record.connection_type == QORVAK::DEV_TYPE_3Point5mm ? "active" : "inactive";
    status = record;
  }
  return {RPC_STATUS_OK, json{{"headset", status.headset},
                              {"headset_is_default_mic", status.headset_is_default_mic},
                              {"headset_is_default_spk", status.headset_is_default_spk},
                              {"connection_type", status.connection_type},
                              {"default_mic_connection_type", status.default_mic_connection_type},
                              {"default_spk_connection_type", status.default_spk_connection_type},
                              {"endpoint", status.endpoint}}};
}

RpcResult GetHinge(const char16_t*) {
  // Angle 0 with accuracy 4 is what the client gets when there is no sensor.
  uint32_t angle = 0;
  uint32_t accuracy = 4;
  // The slot is filled once; every later call reuses its sensor.
  if (std::shared_ptr<CHingeSensorObj> sensor = MakeHingeSensor())
    sensor->GetHingeState(angle, accuracy);
  SVC_LOGA(LS_VERBOSE, "GetHinge", "hinge = %d, accuracy = %d", int(angle), int(accuracy));
  return {RPC_STATUS_OK, json{{"hinge", angle}, {"accuracy", accuracy}}};
}

RpcResult GetPosture(const char16_t*) {
  ScreenPosture posture;
  if (std::shared_ptr<CHidDevCtr> controller = GetHidController()) {
    uint64_t motor_info = 0;
    // The posture keeps its -1, -1 start values when there is no controller or the call reports
    // failure, so the client gets a success status either way.
    if (controller->ctrl_adaptive_performance(&motor_info)) posture = DecodeMotorInfo(motor_info);
  }
  SVC_LOGA(LS_VERBOSE, "GetPosture", "phi_screen = %f, theta_screen = %f", posture.phi,
           posture.theta);
  return {RPC_STATUS_OK, json{{"phi_screen", posture.phi}, {"theta_screen", posture.theta}}};
}

RpcResult GetMonitorSpeakerNum(const char16_t*) {
  // 255 is the answer while no count is queued.
  int32_t count = 255;
  std::string endpoint;
  {
    ServiceContext& context = GetServiceContext();
    std::lock_guard lk(context.monitor_speaker_lock);
    if (!context.monitor_speaker_counts.empty()) {
      // Each call uses up one count: with 2 and 4 queued, three calls answer 2, 4 and 255.
      count = context.monitor_speaker_counts.front();
      context.monitor_speaker_counts.pop();
    }
    // The endpoint is only read, not removed, so later calls can return it again with another
    // count.
    if (!context.monitor_speaker_endpoints.empty())
      endpoint = context.monitor_speaker_endpoints.begin()->first;
  }
  return {RPC_STATUS_OK, json{{"monitor_speakers_number", count}, {"endpoint", endpoint}}};
}

// Whether the endpoint's capture FX store lists the RAW processing mode.
bool offers_raw_mode(const std::string& endpoint) {
  // The pattern below recurses per character: an overlong id from a client
  // would exhaust the thread's stack. No real endpoint id comes near this.
  if (endpoint.size() > kMaxEndpointIdLength) return false;
  // Static, so the pattern is compiled once, on the first call that gets past the length check.
  static const std::regex id_pattern(
      "(\\{\\d+\\.\\d+\\.\\d+\\.\\d+\\}\\.(\\{[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-"
      "[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\\}))",
      std::regex::ECMAScript);
  std::smatch m;
  // The whole id has to match. Group 2 is the trailing GUID with its braces, so
  // "{0.0.1.00000000}.{guid}" yields "{guid}", and client text reaches the registry path below
  // only as braces, hex digits and hyphens.
  if (!std::regex_match(endpoint, m, id_pattern)) return false;
  const std::string key =
      "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Capture\\" +
      m[2].str() + "\\FxProperties";
  constexpr const char* kModes = "{D3993A3F-99C2-4402-B5EC-A92A0367664B},6";
  if (!RegistryHelper::keyExists(key) || !RegistryHelper::valueExists(key, kModes)) return false;
  for (std::string mode : RegistryHelper::readMultiValue(key, kModes)) {
    // The registry text may be in either letter case, while the comparison below is exact and in
    // capitals. The cast keeps toupper defined for bytes from 0x80.
    for (char& c : mode) c = char(std::toupper(static_cast<unsigned char>(c)));
    if (mode == "{9E90EA20-B493-4FD1-A1A8-7E1361A956CF}") return true;
  }
  return false;
}

RpcResult GetAudioSignalProcessingModes(const char16_t* buffer) {
  const std::string endpoint = optional_text_member(request_of(buffer), "endpoint").value_or("");
  std::vector<std::string> uplink;
  std::vector<std::string> downlink;
  {
    ServiceContext& context = GetServiceContext();
    std::lock_guard lk(context.settings_lock);
    uplink = context.uplink_supported_modes;
    downlink = context.downlink_supported_modes;
  }
  // Only the local copy loses "Raw"; the context's list is untouched. An id that is malformed or
  // has no such registry value loses it too, while a request without an endpoint gets the full
  // list.
  if (!endpoint.empty() && !offers_raw_mode(endpoint))
    std::erase(uplink, std::string("Raw"));
  return {RPC_STATUS_OK,
          json{{"uplink_supported_modes", uplink}, {"downlink_supported_modes", downlink}}};
}

RpcResult GetFunctions(const char16_t*) {
  std::vector<std::string> functions;
  {
    ServiceContext& context = GetServiceContext();
    std::lock_guard lk(context.settings_lock);
    functions = context.supported_functions;
  }
  // Starts as an array so that an empty list is sent as [] and not as null.
  json content{{"supported_functions", json::array()}};
  for (const std::string& f : functions) content["supported_functions"].push_back(f);
  SVC_LOGA(LS_TRACE, "GetFunctions", "GetFunctions ret:");
  for (const std::string& f : functions) SVC_LOGA(LS_TRACE, "GetFunctions", "%s", f.c_str());
  return {RPC_STATUS_OK, std::move(content)};
}

RpcResult GetUplinkAlgs(const char16_t*) {
  static constexpr const char* kTag = "GetUplinkAlgs";
  std::vector<std::string> algs;
  {
    ServiceContext& context = GetServiceContext();
    std::lock_guard lk(context.settings_lock);
    // A copy, because the rules below rewrite entries for this answer only.
    algs = context.supported_alg;
  }
  bool wfc_cam = false;
  int32_t wfc_activate = 0;
  bool hinge_invalid_dual = false;
  if (Config* config = Config::instance()) {
    auto lk = Config::lock_members();
    wfc_cam = config->wfc_cam;
    wfc_activate = config->wfc_activate.load();
    hinge_invalid_dual = config->hinge_invalid_dual;
  }
  // This rule comes first: when it applies, the hinge is not looked at. Both rules replace "dual"
  // in place, so the list keeps its length and order.
  if (wfc_cam && wfc_activate == 1) {
    for (std::string& alg : algs) {
      SVC_LOGA(LS_VERBOSE, kTag, "GetUplinkAlgs %s", alg.c_str());
      if (alg == "dual") alg = "single";
    }
  } else if (hinge_invalid_dual) {
    // Only a sensor that exists is asked; this command never makes one.
    if (std::shared_ptr<CHingeSensorObj> sensor = GetHingeSensor()) {
      uint32_t angle = 0;
      uint32_t accuracy = 4;
      sensor->GetHingeState(angle, accuracy);
      // Exactly 150 still keeps "dual"; 151 is the first angle that drops it.
      if (angle > 150) {
        for (std::string& alg : algs) {
          SVC_LOGA(LS_VERBOSE, kTag, "GetUplinkAlgs accrossing hinge: %s", alg.c_str());
          if (alg == "dual") alg = "single";
        }
      }
    }
  }
  json content{{"supported_alg", json::array()}};
  for (const std::string& a : algs) content["supported_alg"].push_back(a);
  return {RPC_STATUS_OK, std::move(content)};
}

// A signed 10-bit two's-complement field.
double signed10(uint32_t bits) {
  // The mask drops higher bits, then values from 0x200 have 0x400 taken off: 0x1FF stays 511,
  // 0x200 becomes -512 and 0x3FF becomes -1.
  const int32_t v = int32_t(bits & 0x3FF);
  return double(v >= 0x200 ? v - 0x400 : v);
}

}  // namespace

ScreenPosture DecodeMotorInfo(uint64_t motor_info) {
  const uint32_t first = uint32_t(motor_info);
  const uint32_t second = uint32_t(motor_info >> 32);
  // For 0x0000005A00003F60 the first word shifted by 4 is 0x3F6, or 1014, which gives phi -10; the
  // second word 0x5A gives theta 90.
  return {signed10(first >> 4), signed10(second)};
}

void RegisterDeviceCommands() {
  RegisterRpcHandler("CheckTWSSupport", &CheckTWSSupport);
  RegisterRpcHandler("CheckDeviceSupport", &CheckDeviceSupport);
  RegisterRpcHandler("GetDeviceType", &GetDeviceType);
  RegisterRpcHandler("GetHIDFromEndpoint", &GetHIDFromEndpoint);
  RegisterRpcHandler("GetHeadSetStatus", &GetHeadSetStatus);
  RegisterRpcHandler("GetHinge", &GetHinge);
  RegisterRpcHandler("GetPosture", &GetPosture);
  RegisterRpcHandler("GetMonitorSpeakerNum", &GetMonitorSpeakerNum);
  RegisterRpcHandler("GetAudioSignalProcessingModes", &GetAudioSignalProcessingModes);
  RegisterRpcHandler("GetFunctions", &GetFunctions);
  RegisterRpcHandler("GetUplinkAlgs", &GetUplinkAlgs);
}
