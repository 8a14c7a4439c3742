// The service's one RPC procedure: a JSON request in the caller's buffer,
// dispatched by its "request" member through the command table, answered
// with the response envelope in the same buffer.
//
// The first-request lock is taken before any lock of the context
// (ServiceContext.h): the first-request work loads the user's preferences
// under endpoint_state_lock.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ServiceContext.h"

enum RpcStatus : int32_t {
  RPC_STATUS_CONTINUE = 100,
  RPC_STATUS_PROCESSING = 102,
  RPC_STATUS_OK = 200,
  RPC_STATUS_NOT_ENOUGH_SIZE = 201,
  RPC_STATUS_NOT_SUPPORTED = 300,
  RPC_STATUS_BAD_PARAMETERS = 400,
  RPC_STATUS_MODE_NOT_ALLOWED = 401,
  RPC_STATUS_REGISTRATION_NOT_COMPLETED = 402,
  RPC_STATUS_VERSION_NOT_SUPPORTED = 500,
  RPC_STATUS_TIMEOUT = 501,
  RPC_STATUS_VOICEID_NOT_FOUND = 600,
  RPC_STATUS_FUNCTIONS_NOT_FOUND = 601,
  RPC_STATUS_INTERNAL_ERROR = 700,
};

struct RpcResult {
  int32_t status = RPC_STATUS_OK;
  nlohmann::json content;  // null unless the handler sets it
};

// A command handler: the caller's raw request text (NUL-terminated) in, a
// status and content out. It may throw; the dispatcher answers "Bad
// Parameters" then.
using RpcHandler = std::function<RpcResult(const char16_t* buffer)>;

// Cleared by the control handler at a console connect or logon so that the
// next request loads the new user's settings.
extern std::atomic<bool> user_settings_loaded;

// Sets up the endpoint and serves calls until the server is stopped. 0 on
// success; otherwise the failing step's status.
uint32_t RpcServerStart();

// The procedure: buffer holds platform::rpc::kMaxUnits units.
void RpcRequest(char16_t* buffer);

std::string MakeResponseEnvelope(const nlohmann::json& content, int32_t status);
const char* RpcStatusText(int32_t status);

// The request text of a buffer as bytes; throws std::invalid_argument for a
// unit that is not a byte. Handlers re-reading the buffer use this.
std::string RpcRequestText(const char16_t* buffer);

// Replaces (or adds) a command's handler. Only before the server starts:
// false afterwards, when the table is read-only.
bool RegisterRpcHandler(const std::string& name, RpcHandler handler);
// The command names, in table order.
std::vector<std::string> RpcCommandNames();

// The work of the first request after start or logon, bound by the device
// layer and the user-preference loader; an unset part is skipped.
struct FirstRequestWork {
  // AudioDeviceMonitor::StartMonitor on the service's monitor, when it exists.
  std::function<void()> start_device_monitor;
  // LoadUserPerferencesToContext.
  std::function<void(ServiceContext&)> load_user_preferences;
};
void SetFirstRequestWork(FirstRequestWork work);

// Ends a running RpcServerStart (which then returns 0) and removes the
// socket; at the program's end.
void RpcServerStop();

// ---- device key and device support

// The device key of an endpoint: the fixed internal or 3.5 mm key, else
// the hardware id of the device behind it; empty when none can be found
// (then nothing is remembered and a later call tries again). A key, once
// found for an endpoint id, is answered from the context's tables for the
// life of the service, whatever the device becomes.
std::string get_device_hwid(std::string endpoint);
// Whether the service processes the device behind an endpoint: built-in
// audio and the 3.5 mm jack always, other devices by the configuration's
// supported lists and black list.
bool is_device_supported(std::string endpoint);
// Remembers a key the device-state callback worked out for an endpoint
// that has none yet (an empty key is not remembered).
void RememberDeviceKey(const std::string& endpoint, const std::string& key,
                       QORVAK::DeviceType type);
