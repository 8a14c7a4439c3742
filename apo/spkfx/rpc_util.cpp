/*
 * Sends the downlink's JSON requests to the service over one process-wide binding slot.
 * InitRpcBinding has to succeed first, since both requests return -1 while the slot has no current
 * binding. Each request then builds its JSON and exchanges it inside aporpc::Guarded, whose
 * failure code is logged and turned into -1.
 */
#include "rpc_util.h"

#include <array>

#include "ApoRpcCall.h"
#include "DownlinkLog.h"

namespace spkfx::rpc {
namespace {

using nlohmann::json;

constexpr const char* kRpcSource = "rpc_util.cpp";
constexpr int32_t kMissingMember = 403;  // a member the answer must hold is absent

aporpc::BindingSlot& Slot() {
  static aporpc::BindingSlot slot;
  return slot;
}

// Request and answer share one buffer on the caller's stack.
std::string Send(const aporpc::Binding& b, const json& request) {
  std::array<char16_t, aporpc::kCommonUnits> buffer;
  return aporpc::Exchange(b, aporpc::RequestText(request), buffer.data(), buffer.size(), buffer.size());
}

// Turns a failed member read into the same kind of failure as a failed call, so GetMode has one
// error path.
void Require(bool read) {
  if (!read) throw aporpc::CallFailed(kMissingMember);
}

}  // namespace

int32_t InitRpcBinding() {
  bool wasBound = false;
  const int32_t status = Slot().Bind(&wasBound, aporpc::kCallTimeoutMs);
  if (status != 0) DownlinkLog(kRpcSource, __LINE__, 0, false, "[Init] failed, error code = [ %d ]", int(status));
  return status;
}

int32_t GetMode(const std::string& link, std::string& mode, int32_t apoId, std::string& associatedProcess,
                const std::string& processingMode, const std::string& endpoint) {
  const aporpc::Binding* b = Slot().Current();
  if (!b) return -1;
  const auto failure = aporpc::Guarded([&] {
    json r = {{"request", "GetMode"},
              {"link", link},
              {"apo_id", apoId},
              {"apo_associated_process", associatedProcess},
              {"processing_mode", processingMode}};
    // The member is left out rather than sent as an empty text.
    if (!endpoint.empty()) r["endpoint"] = endpoint;
    const std::string text = Send(*b, r);
    DownlinkLog(kRpcSource, __LINE__, 0, false, "%s", text.c_str());
    const aporpc::Answer a = aporpc::ParseAnswer(text);
    // An answer without content is still a success: 0 is returned and both outputs keep the
    // caller's values.
    if (const json* content = a.content()) {
      // Read into a local first, so a missing member leaves the output alone. If "mode" is present
      // but "apo_associated_process" is not, mode is already new, associatedProcess is unchanged
      // and the result is -1.
      std::string m;
      Require(aporpc::ReadText(content, "mode", m));
      mode = std::move(m);
      std::string p;
      Require(aporpc::ReadText(content, "apo_associated_process", p));
      associatedProcess = std::move(p);
    }
  });
  if (failure) {
    DownlinkLog(kRpcSource, __LINE__, 0, false, "[GetMode] failed, error code = [ %d ]", int(*failure));
    return -1;
  }
  return 0;
}

int32_t RemoveDownlinkRawmodeCounter(int32_t apoId, const std::string& processingMode) {
  const aporpc::Binding* b = Slot().Current();
  if (!b) return -1;
  const auto failure = aporpc::Guarded([&] {
    // The returned text is dropped, so nothing written in the answer can change the result.
    Send(*b, json{{"request", "RemoveDownlinkRawmodeCounter"}, {"apo_id", apoId}, {"processing_mode", processingMode}});
  });
  if (failure) {
    DownlinkLog(kRpcSource, __LINE__, 0, false, "[RemoveRawModeCounter] failed, error code = [ %d ]", int(*failure));
    return -1;
  }
  return 0;
}

}  // namespace spkfx::rpc
