// How an APO library calls the service: its binding, the request text, the
// exchange buffer, the answer envelope and the failure guard. Each APO
// library links this statically and keeps one BindingSlot, so each has a
// binding of its own.
//
// Text form: the request object is written compactly, members in ascending
// order of their names, non-ASCII characters as they are; each UTF-8 byte
// travels as one 16-bit unit, sign-extended, and each unit of the answer
// gives back its low byte.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace aporpc {

// The call time-out of every binding.
inline constexpr int kCallTimeoutMs = 1000;

// Exchange buffers: the common one, the configuration query's and the
// largest the procedure takes (characters, terminator included).
inline constexpr size_t kCommonUnits = 1024;
inline constexpr size_t kConfigUnits = 4096;
inline constexpr size_t kConfigRequestUnits = 2048;
inline constexpr size_t kLargeUnits = 20480;

// Failure codes of our own beside the RPC statuses the call returns.
inline constexpr int32_t kRequestTooLong = 1743;  // request does not fit the row's limit
inline constexpr int32_t kWrongType = 302;         // a member read has another JSON kind
inline constexpr int32_t kOutOfMemory = 14;
inline constexpr int32_t kInvalidEndpoint = 1706;  // the socket path cannot be an address

// Where the service listens and how long one call may take.
struct Binding {
  std::string path;
  int timeout_ms = kCallTimeoutMs;
};

// One library's binding. Bind publishes a record through one pointer store;
// a record once published is never freed (an equal one is reused), so a
// call that loaded the previous record finishes on it.
class BindingSlot {
 public:
  // Binds to the service's endpoint in the current runtime folder. 0, or the
  // status of the failure, which leaves the slot unbound. *was_bound tells
  // whether a binding existed before.
  int32_t Bind(bool* was_bound, int timeout_ms = kCallTimeoutMs);
  // The binding calls use; null until a Bind succeeded.
  const Binding* Current() const { return current_.load(std::memory_order_acquire); }

 private:
  std::atomic<const Binding*> current_{nullptr};
  std::mutex made_mu_;
  std::vector<std::unique_ptr<const Binding>> made_;
};

// A call that failed, with its code.
class CallFailed : public std::exception {
 public:
  explicit CallFailed(int32_t code) : code_(code) {}
  int32_t code() const { return code_; }
  const char* what() const noexcept override { return "service call failed"; }

 private:
  int32_t code_;
};

// The request text; throws nlohmann::json::type_error when a text member is
// not valid UTF-8.
std::string RequestText(const nlohmann::json& request);

// Widens text into buffer (capacity units), sends it and returns the
// narrowed answer. The request, terminator included, may take at most
// max_request units. Throws CallFailed: kRequestTooLong (nothing sent), the
// RPC status of a failed call (1783 also for an answer longer than the
// buffer or holding a unit that is no byte).
std::string Exchange(const Binding& binding, const std::string& text, char16_t* buffer,
                     size_t capacity, size_t max_request);

// The answer's "Content" member, or null when it has none; throws
// nlohmann::json::parse_error when the answer is not JSON.
struct Answer {
  nlohmann::json doc;
  const nlohmann::json* content() const {
    if (!doc.is_object()) return nullptr;
    auto it = doc.find("Content");
    return it == doc.end() ? nullptr : &*it;
  }
};
Answer ParseAnswer(const std::string& text);

// Members read from an answer: false when absent (or the object is null),
// CallFailed(kWrongType) when present with another kind. A number of any
// kind is accepted where a number is read; a fraction is cut toward zero.
bool ReadText(const nlohmann::json* obj, const char* name, std::string& out);
bool ReadBool(const nlohmann::json* obj, const char* name, bool& out);
bool ReadInt(const nlohmann::json* obj, const char* name, int32_t& out);
bool ReadFloat(const nlohmann::json* obj, const char* name, float& out);
// The member itself when present (any kind).
const nlohmann::json* Member(const nlohmann::json* obj, const char* name);

// Runs body under the failure guard: nothing when it completed, else the
// failure's code (the RPC status, kWrongType, the JSON library's error id
// for an answer that is no JSON or a request that is no UTF-8,
// kOutOfMemory).
template <class Body>
std::optional<int32_t> Guarded(Body&& body) noexcept {
  try {
    body();
    return std::nullopt;
  } catch (const CallFailed& e) {
    return e.code();
  } catch (const nlohmann::json::exception& e) {
    return e.id;
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  } catch (const std::length_error&) {
    return kOutOfMemory;
  }
}

}  // namespace aporpc
