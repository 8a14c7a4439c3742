/*
 * Builds the JSON requests sent to the service through Call() and reduces each outcome to an int:
 * 0 when the call went through, -1 when it failed or, for the function list, when the answer is
 * malformed.
 */
#include <cstdio>

#include "user_session.h"

namespace helper::rpc {

int GeneralSet(const std::string& name, const std::string& type, const std::string& endpoint,
               int32_t value, bool persisted, bool should_notf_sdk) {
  nlohmann::json request{{"name", name},
                         {"persisted", persisted},
                         {"request", "GeneralSet"},
                         {"should_notf_sdk", should_notf_sdk},
                         {"type", type},
                         {"value", value}};
  // Without an endpoint the value is the service's own, not a device's.
  if (!endpoint.empty()) request["endpoint"] = endpoint;
  // Only the status of the call is checked here; what the service put in its answer is not read.
  const platform::rpc::Status status = Call(request);
  if (status == platform::rpc::kOk) return 0;
  std::printf("Runtime reported exception 0x%lx\n", static_cast<unsigned long>(status));
  std::fflush(stdout);
  return -1;
}

int EnableAPONotification() {
  return Call({{"enable", false}, {"request", "EnableAPONotification"}}) == platform::rpc::kOk ? 0 : -1;
}

// Sets *supported to true or leaves it alone, so the caller must start it at false. A return of 0
// alone does not mean the function is supported.
int GetFunctionsByEndpoint(const std::string& endpoint, bool* supported) {
  nlohmann::json envelope;
  if (Call({{"endpoint", endpoint}, {"request", "GetFunctionsByEndpoint"}}, &envelope) !=
      platform::rpc::kOk)
    return -1;
  if (!envelope.is_object()) return 0;
  const auto content = envelope.find("Content");
  if (content == envelope.end() || !content->is_object()) return 0;
  const auto functions = content->find("supported_functions");
  // The service answers null for a device it has no functions for.
  if (functions == content->end() || functions->is_null()) return 0;
  if (!functions->is_array()) return -1;
  // Held back until the whole list has been checked: ["speaker_extraction", 5] returns -1 with
  // *supported untouched.
  bool found = false;
  for (const nlohmann::json& f : *functions) {
    if (!f.is_string()) return -1;
    if (f.get_ref<const std::string&>() == "speaker_extraction") found = true;
  }
  if (found) *supported = true;
  return 0;
}

}  // namespace helper::rpc
