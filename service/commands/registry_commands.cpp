/*
 * Serves three RPC commands around the service's status key in the registry. SetRMS writes a
 * number below that fixed key, while SetRegInfo writes a number or text to a key the client names,
 * once inside_status_key has accepted it. GetRegInfoFromServer writes nothing: it tells from
 * Config whether a function is supported and which key and value name belong to it. Requests are
 * parsed first, and JSON errors leave the handlers as exceptions.
 */
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Config.h"
#include "RegistryHelper.h"
#include "RpcServer.h"
#include "commands.h"
#include "json_members.h"
#include "logging/logging.h"
#include "platform/text.h"

using nlohmann::json;

namespace {

constexpr const char* kStatusSubKey = "SOFTWARE\\WOW6432Node\\QorvakStatus";
constexpr const char* kLocalMachine = "HKEY_LOCAL_MACHINE";

json request_of(const char16_t* buffer) { return json::parse(RpcRequestText(buffer)); }

using cmdjson::member;
using cmdjson::text_member;

// Keeps empty components, which inside_status_key relies on: "a\\b" with a doubled backslash, or a
// path ending in one, yields an empty part and is refused. An empty path gives one empty part,
// never an empty vector.
std::vector<std::string> split(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t cut = path.find('\\', start);
    out.push_back(path.substr(start, cut == std::string::npos ? std::string::npos : cut - start));
    if (cut == std::string::npos) return out;
    start = cut + 1;
  }
}

// A sub key of HKEY_LOCAL_MACHINE that is the status key or lies below it;
// compared without case, component by component, with no empty, "." or
// ".." component anywhere.
bool inside_status_key(const std::string& sub_key) {
  const std::vector<std::string> parts = split(sub_key);
  const std::vector<std::string> status = split(kStatusSubKey);
  if (parts.size() < status.size()) return false;
  for (const std::string& p : parts)
    if (p.empty() || p == "." || p == "..") return false;
  // Whole components are compared, so a sibling such as "QorvakStatusOld" does not pass as a
  // prefix match. The size check above keeps parts[i] in range.
  for (size_t i = 0; i < status.size(); ++i)
    if (platform::fold_case(parts[i]) != platform::fold_case(status[i])) return false;
  return true;
}

}  // namespace

// Keeps the low 32 bits of a number, so 4294967297 becomes 1 and -1 becomes 4294967295. Booleans
// count as 1 and 0; text, null, arrays and objects throw a type error.
uint32_t JsonToUint32(const json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_unsigned()) return uint32_t(value.get<uint64_t>());
  if (value.is_number_integer()) return uint32_t(uint64_t(value.get<int64_t>()));
  if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    // Out of the 64-bit range nothing meaningful is left of the low bits.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return 0;
    // Goes through int64_t because converting a negative double straight to an unsigned type is
    // undefined. For example, -1.5 is truncated to -1 and ends as 4294967295.
    return uint32_t(uint64_t(int64_t(d)));
  }
  throw json::type_error::create(302, std::string("type must be number, but is ") + value.type_name(),
                                 &value);
}

namespace {

RpcResult SetRMS(const char16_t* buffer) {
  const json doc = request_of(buffer);
  const json* level_member = member(doc, "level");
  // Without a level nothing is written, and the request is echoed with an OK status.
  if (!level_member) return {RPC_STATUS_OK, doc};
  const uint32_t level = JsonToUint32(*level_member);
  const json* key_member = member(doc, "reg_key");
  const std::string name = key_member ? key_member->get<std::string>() : std::string("RMSLevel");
  RegistryHelper::SetRegistryValue(platform::reg::kLocalMachine, kStatusSubKey, name,
                                   platform::reg::kDword, &level, sizeof level);
  // The registry gets the integer; only the log line reads the same 32 bits as a float. A level of
  // 1065353216 (0x3F800000) is logged as 1.000000. memcpy does this without breaking the aliasing
  // rules.
  float as_float;
  std::memcpy(&as_float, &level, sizeof as_float);
  SVC_LOGA(LS_VERBOSE, "SetRMS", "key = %s, pLevel = %f", name.c_str(), double(as_float));
  return {RPC_STATUS_OK, doc};
}

RpcResult SetRegInfo(const char16_t* buffer) {
  constexpr const char* kTag = "SetRegInfo";
  const json doc = request_of(buffer);
  const std::string path = text_member(doc, "path");
  const std::string full_path = text_member(doc, "full_path");
  const std::string key = text_member(doc, "key");
  const json* type_member = member(doc, "type");
  const std::string type = type_member ? type_member->get<std::string>() : std::string("dword");
  const json* value = member(doc, "value");
  // Stays false for a refused key, a failed write or a type other than "dword" and "string"; each
  // of these answers RPC_STATUS_BAD_PARAMETERS with the request echoed.
  bool written = false;
  if (type == "dword") {
    // The dword form takes its key from "path", which is relative to HKEY_LOCAL_MACHINE. A missing
    // value writes 0.
    const uint32_t number = value ? JsonToUint32(*value) : 0;
    if (!inside_status_key(path)) {
      SVC_LOGA(LS_ERROR, kTag, "refused key HKEY_LOCAL_MACHINE\\%s", path.c_str());
    } else {
      written = RegistryHelper::SetRegistryValue(platform::reg::kLocalMachine, path, key,
                                                 platform::reg::kDword, &number, sizeof number);
    }
  } else if (type == "string") {
    const std::string text = value ? value->get<std::string>() : std::string();
    // The string form takes "full_path", root included. The text before the first backslash must
    // equal HKEY_LOCAL_MACHINE exactly, case included, and only the rest goes through the caseless
    // check.
    const size_t cut = full_path.find('\\');
    if (cut == std::string::npos || full_path.compare(0, cut, kLocalMachine) != 0 ||
        !inside_status_key(full_path.substr(cut + 1))) {
      SVC_LOGA(LS_ERROR, kTag, "refused key %s", full_path.c_str());
    } else {
      written = RegistryHelper::writeValue(full_path, key, text);
    }
  }
  SVC_LOGA(LS_VERBOSE, kTag, "key = %s, bret = %d", key.c_str(), written ? 1 : 0);
  return {written ? RPC_STATUS_OK : RPC_STATUS_BAD_PARAMETERS, doc};
}

RpcResult GetRegInfoFromServer(const char16_t* buffer) {
  const json doc = request_of(buffer);
  const json* type = member(doc, "type");
  if (!type || *type != "SelfLearnning") return {RPC_STATUS_BAD_PARAMETERS, nullptr};
  bool supported = false;
  if (Config* config = Config::instance()) {
    // Held while the table is searched and the iterator used; the result is copied into a bool, so
    // the answer is built without the lock.
    auto lk = Config::lock_members();
    auto it = config->supported_functions_by_type.find("internal");
    supported = it != config->supported_functions_by_type.end() &&
                it->second.count("auto_speaker_extraction") != 0;
  }
  json content = {{"supported", supported}};
  if (supported) {
    content["path"] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\QorvakStatus\\SelfLernning";
    content["key"] = "Opened";
  }
  return {RPC_STATUS_OK, std::move(content)};
}

}  // namespace

void RegisterRegistryCommands() {
  RegisterRpcHandler("SetRMS", &SetRMS);
  RegisterRpcHandler("SetRegInfo", &SetRegInfo);
  RegisterRpcHandler("GetRegInfoFromServer", &GetRegInfoFromServer);
}
