/*
 * Answers which function names an audio device supports, either for a device type or for one
 * endpoint. The type request reads the configured table of that type. The endpoint request takes
 * the set stored in the device state, else resolves one from the hardware id, then from the type,
 * narrows it for USB devices, and stores it. Both requests then pass the set through one last step
 * that can show wearer as uplink in the answer alone. Stored integers, configuration tables and
 * device states each have their own lock, and the handlers can be called only after they have been
 * registered.
 */
#include <cctype>
#include <charconv>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <string>

#include "Config.h"
#include "RpcServer.h"
#include "ServiceContext.h"
#include "audio_device_utils.h"
#include "device_queries.h"
#include "json_members.h"
#include "logging/logging.h"
#include "rpc_log.h"
#include "usb_headset.h"

using nlohmann::json;

namespace {

constexpr const char* kTag = "_GetFunctionsByEndpoint";

// The cast matters: std::tolower is undefined for a negative char, which a non-ASCII byte can be.
std::string lower(std::string text) {
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The voice-ID exclusion rule of a headset: the general value
// "<type>::wearer__excludes_voiceid" set to 1 takes speaker_extraction away.
void apply_voiceid_exclusion(const std::string& type, std::set<std::string>& result) {
  // For type "usb" the name read is "usb::wearer__excludes_voiceid".
  const std::string name = type + "::wearer__excludes_voiceid";
  std::optional<int32_t> value;
  {
    // The value is copied out in this scope, so the lock is released before the logging and the
    // change of the set.
    ServiceContext& context = GetServiceContext();
    std::lock_guard lk(context.values_lock);
    auto it = context.int_values.find(name);
    if (it != context.int_values.end()) value = it->second.value;
  }
  // A value that was never set differs from one that is not 1: both keep speaker_extraction, but
  // this case logs nothing.
  if (!value) return;
  if (*value == 1) {
    if (result.erase("speaker_extraction"))
      SVC_LOGA(LS_TRACE, kTag, "excludes voiceid so erase speaker_extraction func");
    else
      SVC_LOGA(LS_TRACE, kTag, "no speaker_extraction func");
  } else {
    SVC_LOGA(LS_TRACE, kTag, "no excludes voiceid so keep speaker_extraction func");
  }
}

// A USB device keeps "wearer" only when it is a headset, by its USB
// terminals or else by the endpoint's form factor.
void usb_headset_filter(const std::string& endpoint, const std::string& type,
                        const std::string& device_key, std::set<std::string>& result) {
  SVC_LOGA(LS_TRACE, kTag, "usb function filter");
  // Without wearer there is nothing to decide, and the voice-ID exclusion is not looked at either.
  if (!result.count("wearer")) return;
  SVC_LOGA(LS_TRACE, kTag, "usb function filter 1 %s", device_key.c_str());

  // Static, so the pattern is compiled once. "USB\VID_0001&PID_0002&MI_00" gives the digit runs
  // "0001" and "0002".
  static const std::regex ids("VID_([0-9A-Fa-f]+)&PID_([0-9A-Fa-f]+)",
                              std::regex::ECMAScript | std::regex::icase);
  std::smatch m;
  if (!std::regex_search(device_key, m, ids)) return;
  // A digit run too long for 32 bits names no device we could ask about:
  // treated as no ids at all, so "wearer" stays.
  const std::optional<uint32_t> vid = ParseHexNumber(m[1].str());
  const std::optional<uint32_t> pid = ParseHexNumber(m[2].str());
  if (!vid || !pid) return;
  SVC_LOGA(LS_TRACE, kTag, "%04x:%04X", unsigned(*vid), unsigned(*pid));

  // The product id goes first, the vendor id second.
  const int headset = is_usb_headset(uint16_t(*pid), uint16_t(*vid));
  if (headset == 1) {
    SVC_LOGA(LS_TRACE, kTag, "is_usb_headset ret 1");
    apply_voiceid_exclusion(type, result);
    return;
  }
  // Asked only when the USB answer is not 1. It can outvote a 0, which keeps wearer without
  // looking at the exclusion rule, and it decides alone for any other value.
  const bool by_form = audio_device_utils::is_headset_by_formfactor(endpoint);
  if (headset == 0) {
    if (by_form) return;
    SVC_LOGA(LS_TRACE, kTag, "not a usb headset erase wearer function");
    result.erase("wearer");
    return;
  }
  if (by_form) {
    SVC_LOGA(LS_TRACE, kTag, "is_usb_headset ret -1 but is_headset_by_name ret 1");
    SVC_LOGA(LS_TRACE, kTag, "is a usb headset");
    apply_voiceid_exclusion(type, result);
  } else {
    SVC_LOGA(LS_TRACE, kTag, "is_usb_headset ret -1 and is_headset_by_name ret 0");
    SVC_LOGA(LS_TRACE, kTag, "not a usb headset");
    result.erase("wearer");
  }
}

}  // namespace

// A hexadecimal digit run as a 32-bit number; none when it does not fit.
std::optional<uint32_t> ParseHexNumber(const std::string& digits) {
  // from_chars reports an error for an empty text and for overflow, such as "1FFFFFFFF". The check
  // of ptr refuses text after the digits: "12G" stops at the G and gives none.
  uint32_t value = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, value, 16);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}


// Resolves the set afresh on every call and stores nothing. The endpoint is taken by value because
// an empty one is replaced by the default device. An empty result means that no functions were
// found.
std::set<std::string> _GetFunctionsByEndpoint(std::string endpoint) {
  std::set<std::string> result;
  if (endpoint.empty()) endpoint = audio_device_utils::get_default_dev_endpointid(1);

  // The stored connect_type as it is, even empty; else the classifier's.
  const std::string type = GetEndpointDeviceTypeName(endpoint);

  // Only these two types depend on the driver check. Failing it returns the empty set, which the
  // endpoint request answers as not found.
  if ((type == "bluetooth" || type == "usb") &&
      !audio_device_utils::is_qorvak_driver_installed_correctly(endpoint)) {
    SVC_LOGA(LS_ERROR, kTag, "this device %s does not install driver correctly", endpoint.c_str());
    return result;
  }

  const std::string device_key = get_device_hwid(endpoint);
  const std::string low_key = lower(device_key);
  if (Config* config = Config::instance()) {
    auto lk = Config::lock_members();
    // Every matching entry replaces the set: the last in key order wins.
    for (const auto& [key, functions] : config->supported_functions_by_device) {
      const std::string entry = lower(key);
      // Either text may contain the other, without regard to case. The tests for empty text are
      // needed because find("") succeeds at position 0, so an empty key or hardware id would match
      // every entry.
      if ((!low_key.empty() && entry.find(low_key) != std::string::npos) ||
          (!entry.empty() && low_key.find(entry) != std::string::npos))
        result = functions;
    }
    // The type's set is the fallback for no match and also for a matching entry whose own set is
    // empty.
    if (result.empty()) {
      auto it = config->supported_functions_by_type.find(type);
      if (it != config->supported_functions_by_type.end()) result = it->second;
    }
  }

  // Runs after the configuration lock has gone out of scope, so the USB queries do not hold it.
  if (type == "usb") usb_headset_filter(endpoint, type, device_key, result);

  SVC_LOGA(LS_TRACE, kTag, "GetFunctionsByEndpoint ret:");
  for (const std::string& f : result) SVC_LOGA(LS_TRACE, kTag, "%s", f.c_str());
  return result;
}

bool WearerUiUnaware(const std::string& connect_type) {
  // Type "usb" reads "usb::wearer__ui_aware"; an empty type reads the name without a prefix. Only
  // a stored 0 counts as unaware, a missing value does not.
  const std::string name = connect_type.empty() ? "wearer__ui_aware" : connect_type + "::wearer__ui_aware";
  ServiceContext& context = GetServiceContext();
  std::lock_guard lk(context.values_lock);
  auto it = context.int_values.find(name);
  return it != context.int_values.end() && it->second.value == 0;
}

namespace {

constexpr const char* kFunctionsTag = "GetFunctionsByEndpoint";

using cmdjson::member;

// A null pointer gives {"supported_functions":null}, so a failed answer still carries the member.
RpcResult functions_answer(int32_t status, const std::set<std::string>* functions) {
  return {status, json{{"supported_functions", functions ? json(*functions) : json(nullptr)}}};
}

// For the settings app's uplink page: on a device type whose interface
// does not handle wearer mode, wearer is shown as plain uplink.
void present_for_link(const json& doc, const std::string& connect_type, std::set<std::string>& functions) {
  const json* link = member(doc, "link");
  // get throws when link is not a string, and the exception leaves the handler.
  if (!link || link->get<std::string>() != "app_uplink" || !functions.count("wearer")) return;
  if (!WearerUiUnaware(connect_type)) return;
  functions.erase("wearer");
  functions.insert("uplink");
}

RpcResult GetFunctionsByDeviceType(const char16_t* buffer) {
  const json doc = json::parse(RpcRequestText(buffer));
  const json* type_member = member(doc, "device_type");
  if (!type_member) return functions_answer(RPC_STATUS_BAD_PARAMETERS, nullptr);
  const std::string type = type_member->get<std::string>();
  std::set<std::string> functions;
  if (Config* config = Config::instance()) {
    auto lk = Config::lock_members();
    auto it = config->supported_functions_by_type.find(type);
    if (it != config->supported_functions_by_type.end()) functions = it->second;
  }
  if (functions.empty()) {
    MODE_LOG(LS_ERROR, "GetFunctionsByDeviceType", "not found with %s", type.c_str());
    return functions_answer(RPC_STATUS_FUNCTIONS_NOT_FOUND, nullptr);
  }
  present_for_link(doc, type, functions);
  return functions_answer(RPC_STATUS_OK, &functions);
}

RpcResult GetFunctionsByEndpoint(const char16_t* buffer) {
  const json doc = json::parse(RpcRequestText(buffer));
  const json* endpoint_member = member(doc, "endpoint");
  if (!endpoint_member) return functions_answer(RPC_STATUS_BAD_PARAMETERS, nullptr);
  const std::string endpoint = endpoint_member->get<std::string>();

  ServiceContext& c = GetServiceContext();
  // Held from the lookup to the end, so the record found, the set stored and the reference to the
  // state belong together.
  std::lock_guard lk(c.endpoint_state_lock);
  std::set<std::string> functions;
  // Uses find instead of operator[], so an endpoint without functions gets no record from this
  // request.
  if (auto it = c.device_states.find(endpoint); it != c.device_states.end()) functions = it->second.functions;
  // An empty stored set counts as not yet resolved. A failed search is therefore repeated on the
  // next request, while a found set is reused.
  if (functions.empty()) functions = _GetFunctionsByEndpoint(endpoint);
  if (functions.empty()) {
    MODE_LOG(LS_ERROR, kFunctionsTag, "not found with %s", endpoint.c_str());
    return functions_answer(RPC_STATUS_FUNCTIONS_NOT_FOUND, nullptr);
  }
  // Creates the record when there is none. Its connect_type is then empty, and the step below
  // reads the value name without a prefix.
  DeviceState& state = c.device_states[endpoint];
  state.functions = functions;
  // Only the answer changes; the stored set keeps "wearer".
  present_for_link(doc, state.connect_type, functions);
  return functions_answer(RPC_STATUS_OK, &functions);
}

}  // namespace

void RegisterFunctionQueryCommands() {
  RegisterRpcHandler("GetFunctionsByDeviceType", &GetFunctionsByDeviceType);
  RegisterRpcHandler("GetFunctionsByEndpoint", &GetFunctionsByEndpoint);
}
