#include "RpcServer.h"

#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>
#include <string_view>

#include "RpcServerTesting.h"
#include "heartbeat_manager.h"
#include "logging/logging.h"
#include "platform/rpc.h"

using nlohmann::json;

std::atomic<bool> user_settings_loaded{false};

namespace {

constexpr const char* kCommandNames[] = {
    "SetMode", "SetSpeakerID", "GetMode", "GetHeadSetStatus", "GetSpeakerID", "GetFunctions",
    "RemoveSpeakerID", "IsVoiceidSetted", "GetUplinkAlgs", "GetRunningApps", "GetUIVersion",
    "GetUIState", "IsVoiceidEnabledInHeadset", "GetConfigFileContent",
    "EnableRawmodeEffectByEndpoint", "EnableUpLinkRawmodeEffect", "GetUpLinkRawmodeEffect",
    "EnableDownLinkRawmodeEffect", "GetDownLinkRawmodeEffect", "GetAudioSignalProcessingModes",
    "GetAlgModelType", "PrintLog", "GetFileList", "IsFileExist", "GetProcessesInfo",
    "GetAECIntegration", "SetAECStatus", "GetAECStatus", "SetAlgType", "GetAlgType",
    "GetSupportedAlgTypes", "GetAlgParams", "GetEnableDownlinkMonitor",
    "RemoveDownlinkRawmodeCounter", "SetDeepAECStatus", "GetDeepAECStatus",
    "GetMonitorSpeakerNum", "CheckDeviceSupport", "EnableSpeakerDetection",
    "GetSpeakerDetcSwitchState", "GetDeviceType", "GetFunctionsByEndpoint", "ResetMode",
    "GetFunctionsByDeviceType", "SetDOADetectionAngle", "GetDOADetectionAngle",
    "EnableDOADetection", "GetDOADetectSwitchState", "GeneralSet", "GeneralGet",
    "APOSessionNotification", "EnableAPONotification", "SetRMS", "SetRegInfo", "GetHinge",
    "GetPosture", "GetHIDFromEndpoint", "GetRegInfoFromServer", "CheckTWSSupport", "EnableLog",
    "DumpLog", "IsMeetingMode", "GetAlgUsageDuration",
};
static_assert(std::size(kCommandNames) == 63);

// The commands that change state or return a user's data: only callers who
// take part (root, the console user, members of the group) may call them;
// anyone may call the rest, which reveal nothing of a user.
constexpr std::string_view kRestrictedCommands[] = {
    // modes and the voiceprint
    "SetMode", "ResetMode", "SetSpeakerID", "GetSpeakerID", "RemoveSpeakerID", "IsVoiceidSetted",
    // settings and the raw-mode switches
    "SetAECStatus", "SetAlgType", "SetDeepAECStatus", "SetDOADetectionAngle", "EnableSpeakerDetection",
    "EnableDOADetection", "EnableAPONotification", "EnableRawmodeEffectByEndpoint",
    "EnableUpLinkRawmodeEffect", "EnableDownLinkRawmodeEffect", "RemoveDownlinkRawmodeCounter",
    // general values: any name a client stored, read back
    "GeneralSet", "GeneralGet",
    // what the user's programs are doing
    "APOSessionNotification", "GetRunningApps", "GetAlgUsageDuration",
    // the registry, processes, files and the log
    "SetRMS", "SetRegInfo", "GetProcessesInfo", "GetFileList", "IsFileExist", "PrintLog", "EnableLog",
    "DumpLog",
};

constexpr const char* kTag = "RpcRequest";
constexpr const char* kWithheld = "<withheld>";

// Handlers of commands whose work is not part of this program yet.
RpcResult NotSupported(const char16_t*) { return {RPC_STATUS_NOT_SUPPORTED, nullptr}; }

std::map<std::string, RpcHandler> built_in_table() {
  std::map<std::string, RpcHandler> table;
  for (const char* name : kCommandNames) table.emplace(name, &NotSupported);
  return table;
}

// Written only before the server starts; read without a lock afterwards.
std::map<std::string, RpcHandler>& command_table() {
  static std::map<std::string, RpcHandler> table = built_in_table();
  return table;
}
std::atomic<bool> g_table_frozen{false};

std::mutex g_first_request_mutex;
FirstRequestWork g_first_request_work;  // guarded by g_first_request_mutex

std::mutex g_server_mutex;
platform::rpc::Server* g_server = nullptr;  // guarded by g_server_mutex

void run_first_request_work() {
  if (user_settings_loaded.load(std::memory_order_acquire)) return;
  // Two first requests at once: the second waits for the first's work.
  std::lock_guard lk(g_first_request_mutex);
  if (user_settings_loaded.load(std::memory_order_acquire)) return;
  if (g_first_request_work.start_device_monitor) g_first_request_work.start_device_monitor();
  SVC_LOGA(LS_INFO, kTag, "load user settings");
  if (g_first_request_work.load_user_preferences)
    g_first_request_work.load_user_preferences(GetServiceContext());
  user_settings_loaded.store(true, std::memory_order_release);
}

// The command a request document names: empty unless it is an object with
// a "request" member, which must be text (else a type error). Dispatch and
// admission both read it here, so they agree on the command.
std::string command_name(const json& doc) {
  if (doc.is_object() && doc.contains("request")) return doc["request"].get<std::string>();
  return {};
}

bool is_restricted(const std::string& name) {
  return std::find(std::begin(kRestrictedCommands), std::end(kRestrictedCommands), name) !=
         std::end(kRestrictedCommands);
}

// Whether the caller may make this request, asked by the RPC server before
// the request is dispatched.
platform::rpc::Status admit(const platform::rpc::Caller& caller, bool takes_part,
                            const char16_t* buffer) {
  if (takes_part) return platform::rpc::kOk;
  std::string name;
  try {
    name = command_name(json::parse(RpcRequestText(buffer)));
  } catch (const json::exception&) {
    return platform::rpc::kOk;  // the dispatcher answers "Bad Parameters"
  } catch (const std::invalid_argument&) {
    return platform::rpc::kOk;  // a unit that is not a byte: the same
  } catch (const std::exception&) {
    return platform::rpc::kAccessDenied;  // out of memory and the like: refuse rather than guess
  }
  if (!is_restricted(name)) return platform::rpc::kOk;
  SVC_LOGA(LS_WARNING, kTag, "%s refused to uid %u: it does not take part", name.c_str(),
           unsigned(caller.uid));
  return platform::rpc::kAccessDenied;
}

std::function<bool(const platform::rpc::Caller&)> g_takes_part;  // tests only; set before the start

// A connection that has not yet delivered its request holds a descriptor
// until its deadline; with the usual soft limit of 1024, a burst of them
// from one account that takes part would shut out every other caller.
void raise_descriptor_limit() {
  constexpr rlim_t kWanted = 65536;
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= kWanted) return;
  lim.rlim_cur = std::min(lim.rlim_max, kWanted);
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

// The low byte of every unit, for log lines only.
std::string low_bytes(const char16_t* buffer) {
  std::string out;
  for (const char16_t* p = buffer; *p; ++p) out.push_back(char(uint8_t(*p)));
  return out;
}

// The request as logged: a SetSpeakerID request's voice data never reaches
// the log.
std::string request_log_text(const std::string& text) {
  if (text.find("SetSpeakerID") == std::string::npos) return text;
  try {
    json doc = json::parse(text);
    if (!doc.is_object() || !doc.contains("request") || doc["request"] != "SetSpeakerID")
      return text;
    if (doc.contains("voiceid")) doc["voiceid"] = kWithheld;
    return doc.dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception&) {
    return kWithheld;
  }
}

// Commands that only look their endpoint up in the device layer and keep
// it nowhere: an overlong id is answered as an unknown one.
const std::set<std::string> kEndpointOnlyLookedUp = {"GetAudioSignalProcessingModes"};

// Length of the request's "endpoint" text; 0 when it has none (a member of
// another type is the handler's to refuse).
size_t endpoint_length(const json& doc) {
  if (!doc.is_object()) return 0;
  auto it = doc.find("endpoint");
  return it != doc.end() && it->is_string() ? it->get_ref<const std::string&>().size() : 0;
}

}  // namespace

const char* RpcStatusText(int32_t status) {
  switch (status) {
    case 100: return "Continue";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Not Enough Size";
    case 300: return "Not Supported Request";
    case 400: return "Bad Parameters";
    case 401: return "Mode Not Allowed";
    case 402: return "Registration Not Completed";
    case 500: return "Rpc Version Not Supported";
    case 501: return "Timeout";
    case 600: return "Voice ID Not Found";
    case 601: return "Functions Not Found";
    case 700: return "Internal Error";
    default: return "<unkonwn>";
  }
}

std::string MakeResponseEnvelope(const json& content, int32_t status) {
  json header = {{"method", "response"},
                 {"qorvak_rpc_protocol", "RPC/2.1"},
                 {"status", RpcStatusText(status)}};
  json envelope = {{"Header", std::move(header)}, {"Content", content}};
  return envelope.dump(-1, ' ', false, json::error_handler_t::strict);
}

std::string RpcRequestText(const char16_t* buffer) {
  char16_t bad = 0;
  std::optional<std::string> text = platform::rpc::decode_bytes(buffer, &bad);
  if (!text) {
    char msg[64];
    std::snprintf(msg, sizeof msg, "request character 0x%04x is not a byte", unsigned(bad));
    throw std::invalid_argument(msg);
  }
  return std::move(*text);
}

bool RegisterRpcHandler(const std::string& name, RpcHandler handler) {
  if (g_table_frozen.load()) return false;
  command_table()[name] = std::move(handler);
  return true;
}

std::vector<std::string> RpcCommandNames() {
  return std::vector<std::string>(std::begin(kCommandNames), std::end(kCommandNames));
}

void SetFirstRequestWork(FirstRequestWork work) {
  std::lock_guard lk(g_first_request_mutex);
  g_first_request_work = std::move(work);
}

void RpcRequest(char16_t* buffer) {
  run_first_request_work();

  RpcResult result;  // {200, null}
  if (LogIsOn(LS_VERBOSE)) {
    const std::string text = request_log_text(low_bytes(buffer));
    SVC_LOGA(LS_VERBOSE, kTag, "RpcRequest %s", LogSafeText(text).c_str());
  }

  std::string name;
  try {
    const json doc = json::parse(RpcRequestText(buffer));
    name = command_name(doc);
    const auto& table = command_table();
    auto it = table.find(name);
    if (it == table.end()) {
      SVC_LOGA(LS_ERROR, kTag, "function is not supported.");
      result.status = RPC_STATUS_NOT_SUPPORTED;
    } else if (const size_t length = endpoint_length(doc);
               length > kMaxEndpointChars && !kEndpointOnlyLookedUp.count(name)) {
      // Endpoint texts key the heartbeats and the handlers' tables: one
      // too long to be an endpoint id reaches none of them.
      SVC_LOGA(LS_ERROR, kTag, "endpoint of %zu characters refused", length);
      result.status = RPC_STATUS_BAD_PARAMETERS;
    } else {
      if (length <= kMaxEndpointChars && doc.contains("apoid") && doc.contains("endpoint")) {
        const int32_t apoid = doc["apoid"].get<int32_t>();
        if (apoid != 0)
          HeartbeatManager::instance().UpdateHeartbeat({doc["endpoint"].get<std::string>(), apoid});
      }
      result = it->second(buffer);
    }
  } catch (const std::exception& e) {
    result.status = RPC_STATUS_BAD_PARAMETERS;
    result.content = nullptr;
    SVC_LOGA(LS_ERROR, kTag, "bad json format: %s", e.what());
  }

  // Content that cannot be written as UTF-8, or an answer too long for the
  // buffer, becomes an error envelope: never a cut text or a broken call.
  std::string out;
  try {
    out = MakeResponseEnvelope(result.content, result.status);
    if (out.size() + 1 > platform::rpc::kMaxUnits)
      throw std::length_error("response of " + std::to_string(out.size()) +
                              " bytes does not fit the buffer");
  } catch (const std::exception& e) {
    SVC_LOGA(LS_ERROR, kTag, "response not sent: %s", e.what());
    result = {RPC_STATUS_INTERNAL_ERROR, nullptr};
    out = MakeResponseEnvelope(nullptr, RPC_STATUS_INTERNAL_ERROR);
  }
  platform::rpc::encode_bytes(out, buffer, platform::rpc::kMaxUnits);

  if (name == "GetSpeakerID" && !result.content.is_null()) {
    const std::string shown = MakeResponseEnvelope(kWithheld, result.status);
    SVC_LOGA(5, kTag, "RpcRequest return %s", shown.c_str());
  } else {
    SVC_LOGA(5, kTag, "RpcRequest return %s", out.c_str());
  }
}

uint32_t RpcServerStart() {
  constexpr const char* kStartTag = "RpcServerStart";
  SVC_LOGA(LS_INFO, kStartTag, "entering RpcServerStart");
  g_table_frozen = true;
  raise_descriptor_limit();
  platform::rpc::Status status = 0;
  platform::rpc::ServerOptions options;
  options.takes_part = g_takes_part;
  options.admit = &admit;
  std::unique_ptr<platform::rpc::Server> server = platform::rpc::Server::start(
      platform::rpc::endpoint_path(), platform::rpc::service_interface(),
      [](char16_t* buffer) { RpcRequest(buffer); }, &status, std::move(options));
  if (!server) {
    SVC_LOGA(LS_ERROR, kStartTag, "RpcServerUseProtseqEp error");
    return status ? status : 1;
  }
  {
    std::lock_guard lk(g_server_mutex);
    g_server = server.get();
  }
  server->wait();
  {
    std::lock_guard lk(g_server_mutex);
    g_server = nullptr;
  }
  SVC_LOGA(LS_INFO, kStartTag, "success start");
  return 0;
}

void RpcServerStop() {
  std::lock_guard lk(g_server_mutex);
  if (g_server) g_server->stop();
}

namespace rpc_testing {

void stop_server() { RpcServerStop(); }

void reset_command_table() {
  command_table() = built_in_table();
  g_table_frozen = false;
}

void set_takes_part(std::function<bool(const platform::rpc::Caller&)> decide) {
  g_takes_part = std::move(decide);
}

ClientKeyedSizes client_keyed_sizes() {
  ServiceContext& c = GetServiceContext();
  ClientKeyedSizes sizes;
  {
    std::lock_guard lk(c.endpoint_state_lock);
    sizes.endpoint_records = c.device_states.size();
    sizes.query_records = c.query_records.size();
  }
  {
    std::lock_guard lk(c.sessions_lock);
    sizes.apoids_seen = c.apoids_seen.size();
  }
  std::lock_guard lk(c.device_keys_lock);
  sizes.device_key_cache = c.device_key_cache.size();
  sizes.endpoint_device_keys = c.endpoint_device_keys.size();
  return sizes;
}

void reset_client_keyed_tables() {
  ServiceContext& c = GetServiceContext();
  {
    std::lock_guard lk(c.endpoint_state_lock);
    for (auto& [endpoint, made] : c.query_records) c.device_states.erase(endpoint);
    c.query_records.clear();
  }
  std::lock_guard lk(c.sessions_lock);
  c.apoids_seen.clear();
}

}  // namespace rpc_testing

// ---- device key and device support

void RememberDeviceKey(const std::string& endpoint, const std::string& key,
                       QORVAK::DeviceType type) {
  if (key.empty()) return;
  ServiceContext& context = GetServiceContext();
  std::lock_guard lk(context.device_keys_lock);
  context.device_key_cache.emplace(endpoint, DeviceKeyEntry{key, type});
}

std::string get_device_hwid(std::string endpoint) {
  ServiceContext& context = GetServiceContext();
  {
    std::lock_guard lk(context.device_keys_lock);
    auto it = context.device_key_cache.find(endpoint);
    if (it != context.device_key_cache.end()) return it->second.key;
  }
  // Classification walks the device tree: done without the lock, so that a
  // slow device never holds up the answers already known.
  QORVAK::DeviceType type = static_cast<QORVAK::DeviceType>(255);
  ClassifyDeviceType(endpoint, type);
  std::string key;
  if (type == QORVAK::DEV_TYPE_3Point5mm) {
    key = kJackDeviceId;
  } else if (type == QORVAK::DEV_TYPE_Unknown) {
    key = kInternalDeviceId;
  } else {
    for (wchar_t c : LookUpHardwareId(endpoint)) key.push_back(char(uint32_t(c) & 0xFF));
  }
  if (key.empty()) return key;
  std::lock_guard lk(context.device_keys_lock);
  // Two first calls may race; the first stored key stands for both.
  auto cached = context.device_key_cache.emplace(endpoint, DeviceKeyEntry{key, type}).first;
  context.endpoint_device_keys.emplace(endpoint, key);
  return cached->second.key;
}

namespace {

std::string lower(std::string text) {
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

bool is_device_supported(std::string endpoint) {
  static constexpr const char* kFn = "is_device_supported";
  ServiceContext& context = GetServiceContext();
  std::string key;
  bool known = false;
  {
    std::lock_guard lk(context.device_keys_lock);
    auto it = context.endpoint_device_keys.find(endpoint);
    if (it != context.endpoint_device_keys.end()) {
      key = it->second;
      known = true;
    }
  }
  if (!known) key = get_device_hwid(endpoint);
  SVC_LOGA(LS_INFO, kFn, "device hardware ID %s", key.c_str());

  if (key.empty()) {
    std::lock_guard lk(context.endpoint_state_lock);
    auto it = context.device_states.find(endpoint);
    if (it != context.device_states.end() &&
        (it->second.connect_type == "3.5mm" || it->second.connect_type == "internal"))
      return true;
  }
  const std::string type = GetEndpointDeviceTypeName(endpoint);
  std::set<std::string> list;
  std::set<std::string> black_list;
  if (Config* config = Config::instance()) {
    auto lk = Config::lock_members();
    auto it = config->supported_external_devices.find(type);
    if (it != config->supported_external_devices.end()) list = it->second;
    black_list = config->device_black_lists;
  }
  if (key == kInternalDeviceId || key == kJackDeviceId) return true;

  const std::string low_key = lower(key);
  bool result = false;
  if (list.empty()) {
    // A Bluetooth or USB device without a supported list is admitted when
    // the black list names at least one device of its bus.
    static const std::regex bluetooth_id("(VID&[0-9a-fA-F]+_PID&[0-9a-fA-F]{4,4})",
                                         std::regex::ECMAScript | std::regex::icase);
    static const std::regex usb_id("(VID_[0-9a-fA-F]+&PID_[0-9a-fA-F]{4,4})",
                                   std::regex::ECMAScript | std::regex::icase);
    const std::regex* bus = type == "bluetooth" ? &bluetooth_id : type == "usb" ? &usb_id : nullptr;
    if (bus)
      for (const std::string& entry : black_list)
        if (std::regex_search(entry, *bus)) {
          result = true;
          break;
        }
    for (const std::string& raw : black_list) {
      const std::string entry = lower(raw);
      SVC_LOGA(LS_VERBOSE, kFn, "check not supported device %s", entry.c_str());
      if ((!low_key.empty() && low_key.size() <= entry.size() && contains(entry, low_key)) ||
          (!entry.empty() && entry.size() <= low_key.size() && contains(low_key, entry))) {
        result = false;
        break;
      }
    }
  } else {
    for (const std::string& raw : list) {
      const std::string entry = lower(raw);
      SVC_LOGA(LS_VERBOSE, kFn, "check %s", entry.c_str());
      if ((!low_key.empty() && low_key.size() <= entry.size() && contains(entry, low_key)) ||
          (!entry.empty() && contains(low_key, entry)) || entry == "all") {
        result = true;
        break;
      }
    }
  }
  SVC_LOGA(LS_INFO, kFn, "is this device %s supported %s", endpoint.c_str(), result ? "yes" : "no");
  return result;
}
