// The microphone-effect toast: names the application that opened a
// processed capture stream, offers the settings app, and goes away when
// that application's capture session ends.
#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace herald {

inline constexpr const char* kEffectMutex = "Global\\QorvakEffectMutex";

// The shared state document is writable by any local process: a member of
// another type reads as absent. Integers are read as 64-bit, signed or not.
std::optional<int64_t> IntegerMember(const nlohmann::json& object, const char* name);
std::optional<std::string> TextMember(const nlohmann::json& object, const char* name);

// The service keeps a stream time as a signed 32-bit count of seconds, the
// session watcher as a 64-bit one: they are compared on their low 32 bits,
// the difference taken as a signed 32-bit number, so they still meet after
// 2038. True when at most 2 seconds apart.
bool SameMoment(int64_t a, int64_t b);

// The first active session of "audio_sessions" (a readable one: text
// "app_name", integer "session_state" and "apo_handle") that started with
// the stream and is not one of the system's own settings hosts; logs
// "running app %s" for each active one on the way.
std::optional<std::string> MatchStreamApp(const nlohmann::json& doc, int64_t stream_time);

// Whether an inactive session of "audio_sessions" belongs to the stream;
// logs "exit app %s" for each inactive one.
bool StreamAppEnded(const nlohmann::json& doc, int64_t stream_time);

// The kind: argv[2] is the launch token.
void ShowEffectNotification(int argc, char** argv);

}  // namespace herald
