#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "user_session.h"

namespace helper::rpc {
namespace {

std::mutex g_binding_mu;
std::optional<std::string> g_binding;  // the endpoint's socket; guarded by g_binding_mu

}  // namespace

void InitRpcBinding() {
  std::lock_guard lk(g_binding_mu);
  if (!g_binding) g_binding = platform::rpc::endpoint_path();
}

platform::rpc::Status RpcRequest(char16_t* buffer) {
  std::optional<std::string> endpoint;
  {
    std::lock_guard lk(g_binding_mu);
    endpoint = g_binding;
  }
  if (!endpoint) return kInvalidBinding;
  return platform::rpc::call(buffer, kCallBufferUnits, kCallTimeoutMs, *endpoint);
}

bool EncodeRequest(const nlohmann::json& request, char16_t* buffer) {
  std::string text;
  try {
    text = request.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  // A device id taken from the shared document can make a request longer
  // than the buffer: refused, never copied past its end.
  return platform::rpc::encode_bytes(text, buffer, kCallBufferUnits);
}

platform::rpc::Status Call(const nlohmann::json& request, nlohmann::json* envelope) {
  std::vector<char16_t> buffer(kCallBufferUnits);
  if (!EncodeRequest(request, buffer.data())) {
    HELPER_LOG("request does not fit the call buffer, not sent");
    return platform::rpc::kBadStubData;
  }
  const platform::rpc::Status status = RpcRequest(buffer.data());
  if (status != platform::rpc::kOk || !envelope) return status;
  // The answer's bytes, one per unit.
  std::string text;
  for (size_t i = 0; i < buffer.size() && buffer[i]; ++i) text.push_back(char(uint8_t(buffer[i])));
  *envelope = nlohmann::json::parse(text, nullptr, false);
  return envelope->is_discarded() ? platform::rpc::kBadStubData : platform::rpc::kOk;
}

}  // namespace helper::rpc
