/*
 * Carries JSON requests to the service and reads typed members out of its answers. A caller needs
 * a successful Bind first, then takes the record from Current, turns its request into text with
 * RequestText and passes both to Exchange. The text that returns goes through ParseAnswer, and the
 * Read functions pick members from it by way of Member. Failures leave as exceptions, which
 * Guarded turns into codes.
 */
#include "ApoRpcCall.h"

#include <sys/un.h>

#include "platform/rpc.h"

namespace aporpc {

using nlohmann::json;

int32_t BindingSlot::Bind(bool* was_bound, int timeout_ms) {
  if (was_bound) *was_bound = Current() != nullptr;
  std::string path = platform::rpc::endpoint_path();
  // sun_path also has to hold the terminating null, so a path exactly as long as the array is
  // refused.
  if (path.empty() || path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    current_.store(nullptr, std::memory_order_release);
    return kInvalidEndpoint;
  }
  const Binding* record = nullptr;
  {
    std::lock_guard<std::mutex> lock(made_mu_);
    for (const auto& b : made_)
      if (b->path == path && b->timeout_ms == timeout_ms) record = b.get();
    if (!record) {
      // Growth of the vector moves only the owning pointers; the records stay at their heap
      // addresses, so pointers handed out by Current remain good.
      made_.push_back(std::make_unique<const Binding>(Binding{std::move(path), timeout_ms}));
      record = made_.back().get();
    }
  }
  // Pairs with the acquire load in Current, so a reader that sees the pointer also sees the
  // finished path and time-out.
  current_.store(record, std::memory_order_release);
  return 0;
}

std::string RequestText(const json& request) {
  // std::map keeps members sorted by name; strict: invalid UTF-8 throws.
  return request.dump(-1, ' ', false, json::error_handler_t::strict);
}

std::string Exchange(const Binding& binding, const std::string& text, char16_t* buffer,
                     size_t capacity, size_t max_request) {
  if (text.size() + 1 > max_request || !platform::rpc::encode_bytes(text, buffer, capacity))
    throw CallFailed(kRequestTooLong);
  const platform::rpc::Status status =
      platform::rpc::call(buffer, capacity, binding.timeout_ms, binding.path);
  if (status != platform::rpc::kOk) throw CallFailed(int32_t(status));
  std::optional<std::string> answer = platform::rpc::decode_bytes(buffer);
  if (!answer) throw CallFailed(int32_t(platform::rpc::kBadStubData));
  return std::move(*answer);
}

Answer ParseAnswer(const std::string& text) { return Answer{json::parse(text)}; }

const json* Member(const json* obj, const char* name) {
  if (!obj || !obj->is_object()) return nullptr;
  auto it = obj->find(name);
  return it == obj->end() ? nullptr : &*it;
}

// out is written only on success, so a default set by the caller survives an absent member.
bool ReadText(const json* obj, const char* name, std::string& out) {
  const json* m = Member(obj, name);
  if (!m) return false;
  if (!m->is_string()) throw CallFailed(kWrongType);
  out = m->get<std::string>();
  return true;
}

bool ReadBool(const json* obj, const char* name, bool& out) {
  const json* m = Member(obj, name);
  if (!m) return false;
  if (!m->is_boolean()) throw CallFailed(kWrongType);
  out = m->get<bool>();
  return true;
}

bool ReadInt(const json* obj, const char* name, int32_t& out) {
  const json* m = Member(obj, name);
  if (!m) return false;
  if (!m->is_number()) throw CallFailed(kWrongType);
  if (m->is_number_float()) {
    // Out of range would be undefined; clamp before the cut.
    const double d = m->get<double>();
    out = d >= 2147483647.0 ? INT32_MAX : d <= -2147483648.0 ? INT32_MIN : int32_t(d);
  } else if (m->is_number_unsigned()) {
    // Keeps the low 32 bits: 4294967295 becomes -1.
    out = int32_t(uint32_t(m->get<uint64_t>()));
  } else {
    out = int32_t(m->get<int64_t>());
  }
  return true;
}

bool ReadFloat(const json* obj, const char* name, float& out) {
  const json* m = Member(obj, name);
  if (!m) return false;
  if (!m->is_number()) throw CallFailed(kWrongType);
  out = float(m->get<double>());
  return true;
}

}  // namespace aporpc
