/*
 * Answers GetAlgUsageDuration through a source function that SetUsageDurationSource can bind or
 * replace at run time. The handler reads days and endpoint from the request and wraps the source's
 * result; while no source is bound, usage_duration is null.
 */
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "RpcServer.h"
#include "commands.h"

using nlohmann::json;

namespace {

std::mutex g_source_mutex;
UsageDurationSource g_source;  // guarded by g_source_mutex

RpcResult GetAlgUsageDuration(const char16_t* buffer) {
  const json doc = json::parse(RpcRequestText(buffer));
  // Holds when the request has no days or is not an object.
  int32_t days = 7;
  std::string endpoint;
  if (doc.is_object()) {
    if (doc.contains("days")) {
      const json& d = doc["days"];
      if (!d.is_number() && !d.is_boolean())
        throw json::type_error::create(302, std::string("type must be number, but is ") + d.type_name(), &d);
      days = int32_t(JsonToUint32(d));
    }
    if (doc.contains("endpoint")) endpoint = doc["endpoint"].get<std::string>();
  }
  UsageDurationSource source;
  {
    std::lock_guard lk(g_source_mutex);
    // Copied so that the source runs without the lock and may itself take time or rebind.
    source = g_source;
  }
  // Nothing recorded until the tracker is bound.
  json answer = source ? source(days, endpoint) : json();
  return {RPC_STATUS_OK, json{{"usage_duration", std::move(answer)}}};
}

}  // namespace

void SetUsageDurationSource(UsageDurationSource source) {
  std::lock_guard lk(g_source_mutex);
  g_source = std::move(source);
}

void RegisterUsageCommands() { RegisterRpcHandler("GetAlgUsageDuration", &GetAlgUsageDuration); }
