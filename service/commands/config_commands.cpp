/*
 * Sends the client configuration only when the whole answer fits the caller's buffer, and
 * otherwise the size it needs.
 */
#include <nlohmann/json.hpp>
#include <string>

#include "Config.h"
#include "RpcServer.h"
#include "commands.h"
#include "logging/logging.h"

using nlohmann::json;

namespace {

RpcResult GetConfigFileContent(const char16_t* buffer) {
  const json doc = json::parse(RpcRequestText(buffer));
  int32_t buffer_len = 1024;
  if (doc.is_object() && doc.contains("buffer_len")) {
    const json& b = doc["buffer_len"];
    if (!b.is_number() && !b.is_boolean())
      throw json::type_error::create(302, std::string("type must be number, but is ") + b.type_name(), &b);
    // 4294967295 wraps to -1 here and so accepts an answer of any size.
    buffer_len = int32_t(JsonToUint32(b));
  }
  json content;
  try {
    content = json{{"config_json", json::parse(ClientConfigText())}};
  } catch (const json::exception&) {
    // The content stays null, and the client still gets RPC_STATUS_OK with it if it fits.
    SVC_LOGA(LS_ERROR, "GetConfigFileContent", "bad json format");
  }
  // Measured with the envelope; an answer of exactly buffer_len bytes is refused.
  const uint64_t size = MakeResponseEnvelope(content, RPC_STATUS_OK).size();
  // A negative length read unsigned is larger than any answer.
  if (size >= uint64_t(int64_t(buffer_len)))
    return {RPC_STATUS_NOT_ENOUGH_SIZE, json{{"require_size", size}}};
  return {RPC_STATUS_OK, std::move(content)};
}

}  // namespace

void RegisterConfigCommands() { RegisterRpcHandler("GetConfigFileContent", &GetConfigFileContent); }
