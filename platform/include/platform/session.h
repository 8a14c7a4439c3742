// Console sessions: who is logged on at the console. The console user's
// name is the text of $QORVAK_RUNTIME_DIR/console_user (one line); when the
// file is absent nobody is logged on. Logon and logoff change that file.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// Error codes of a failed session query.
constexpr int kErrorSessionNotFound = 7022;
constexpr int kErrorNoSuchUser = 1317;

// Id of the active console session; the console session always exists,
// with or without a user logged on.
uint32_t active_console_session_id();

// User name of a session: the console user, or empty when nobody is logged
// on. False with *error set for an unknown session, an unreadable file, or
// a name that could not name a folder (one holding '/' or '\', ".", "..").
bool session_user_name(uint32_t session_id, std::string* name, int* error);

// The console user's name, or nothing when nobody is logged on.
std::optional<std::string> console_user();

// A user's local application-data folder: <root>/Users/<user>/AppData/Local.
std::string user_local_appdata(const std::string& user);

}  // namespace platform
