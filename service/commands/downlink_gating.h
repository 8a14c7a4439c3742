// Matching a downlink APO's stream to the render session of its application
// (published by the session watcher in the shared state document), and the
// rules that keep downlink processing on or turn it off.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

struct ServiceContext;

struct ApoSessionKey {
  uint32_t handle = 0;
  uint32_t apo_id = 0;
  std::string process_name;
};

// The session's application name for the key, or empty; may fill the key's
// process name. Rebuilds the context's render_sessions from the shared state
// document. Caller holds the context's sessions_lock.
std::string GetSessionName(ServiceContext& context, ApoSessionKey& key);
// GetSessionName answered a name. Caller holds sessions_lock.
bool has_session_app(ServiceContext& context, ApoSessionKey& key);

// A session's "apo_handle" as 32 bits: an integer's low bits, a fraction cut
// toward zero first, a boolean 0 or 1; none when the value lies outside the
// 64-bit range or is not finite. Any other JSON type is a type error.
std::optional<uint32_t> SessionHandleOf(const nlohmann::json& value);

// What an "apo_downlink" request brings to the gating.
struct DownlinkRequest {
  uint32_t apo_id = 0;
  std::string process_name;  // "apo_associated_process"
  bool has_processing_mode = false;
  std::string processing_mode;
  // Whether the caller takes part (see platform::access). Any caller gets
  // the answer, but only one that takes part leaves its APO id in the
  // context's tables: an id is easy to guess, and another account must not
  // seed the decision for a stream of the user's.
  bool from_participant = true;
};

// The downlink APO's answer after its enhancement check passed: the mode
// ("enable" or "disable") from the stored mode text and the session rules,
// and the process name to answer. Reads the shared document first, then
// holds sessions_lock for the whole gating.
struct DownlinkAnswer {
  std::string mode;
  std::string process_name;
};
DownlinkAnswer GateDownlink(ServiceContext& context, const DownlinkRequest& request,
                            const std::string& stored_mode);
